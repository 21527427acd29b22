// Handing admitted links from the lending proxy to the RPC worker child: a
// private channel (a Unix socket pair, one end the worker's standard input)
// over which each link's own socket passes, so that the worker serves the
// lent computer's peer on that socket and no byte is relayed.
//
// One message a link: one byte and the socket as SCM_RIGHTS. Thread-safe
// (each call is one system call on the channel).
#pragma once

#include <optional>
#include <utility>

#include "core/result.hpp"
#include "core/unique_fd.hpp"

namespace quill::local_ai::pool {

struct HandoffChannel {
    UniqueFd proxy_end;   // kept by the lending
    UniqueFd worker_end;  // becomes the worker's standard input; closed here once it started
};

// A connected pair of close-on-exec sequenced-packet Unix sockets. Errors:
// "cannot make the worker's link channel: <why>".
Result<HandoffChannel> make_handoff_channel();

// Whether `fd` is one end of such a channel (a Unix sequenced-packet socket).
bool is_handoff_channel(int fd);

// Passes `link` over the channel; the caller keeps its own descriptor.
// Errors: "the worker is gone" (its end closed), "the worker takes no more
// links" (the channel is full), "cannot hand the link to the worker: <why>".
Status hand_over_link(int channel, int link);

// Waits for the next handed link: the socket (close-on-exec), or none once
// the other end is closed. Errors: "cannot read the link channel: <why>",
// "a message on the link channel carried no link", "a link on the channel
// is not a stream socket".
Result<std::optional<UniqueFd>> receive_link(int channel);

}  // namespace quill::local_ai::pool
