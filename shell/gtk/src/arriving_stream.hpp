// The input stream that carries a scheme reply's body to WebKit while the
// body still arrives from the page in pieces: reads of what is in come from
// memory in the loop's next turn, in pieces of at most `k_max_piece` bytes
// (see piece_stream.hpp); a read that must wait for the next piece waits on
// a worker thread, so the loop never blocks. A body that fails (the page
// stopped sending it) fails the read with the body's message.
#pragma once

#include <gio/gio.h>

#include <memory>

#include "core/piece_queue.hpp"

namespace shell::gtk {

// A new stream that reads `body` to its end; the caller owns the returned
// reference. One read at a time, as GIO streams are.
GInputStream* arriving_stream_new(std::shared_ptr<quill::PieceQueue> body);

}  // namespace shell::gtk
