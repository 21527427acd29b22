// A channel: the one-way path from a running command to the handler the page
// registered for that call ("__CHANNEL__:<id>"). Bound to the calling web
// view. Messages reach the page in the order they were sent, and before the
// final reply of the call that owns the channel.
//
// Thread-safe: send() may be called from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "core/strict_json.hpp"

namespace shell {

using Json = quill::json::Json;

class Channel {
public:
    virtual ~Channel() = default;
    virtual std::uint32_t id() const = 0;
    // False when the message could not be handed to the page (its web view is
    // gone). A command decides what a failed send means for it.
    virtual bool send(const Json& message) = 0;
    // Like send; `taken` runs once the message no longer waits in the
    // application for the page: the page has run it, or it was dropped (the
    // page is gone or the send failed). Runs once, on any thread (inline
    // when the answer is known at once). A producer that an outside party
    // drives counts what it sent until it is taken, so that a page that
    // cannot keep up slows the producer instead of queueing without bound.
    virtual bool send_tracked(const Json& message, std::function<void()> taken) {
        const bool sent = send(message);
        taken();
        return sent;
    }
};

using ChannelPtr = std::shared_ptr<Channel>;

}  // namespace shell
