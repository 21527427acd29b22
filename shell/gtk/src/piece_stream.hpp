// The input stream that carries a scheme reply's body to WebKit.
//
// WebKit reads a reply in 8 KiB requests and sends each piece larger than
// 4,096 bytes to the web process through a shared-memory file of its own,
// made and mapped per piece; smaller pieces travel inside the ordinary
// message, which is many times cheaper. So every read here returns at most
// `k_max_piece` bytes, and an asynchronous read completes from memory in
// the loop's next turn, with no worker thread and no polling.
#pragma once

#include <gio/gio.h>

#include <cstddef>

namespace shell::gtk {

inline constexpr std::size_t k_max_piece = 4000;

// A new stream over `bytes` (referenced, not copied); the caller owns the
// returned reference. Main thread or any one thread at a time, as GIO
// streams are.
GInputStream* piece_stream_new(GBytes* bytes);

}  // namespace shell::gtk
