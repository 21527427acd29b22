// A channel: the one-way path from a running command to the handler the page
// registered for that call ("__CHANNEL__:<id>"). Bound to the calling web
// view. Messages reach the page in the order they were sent, and before the
// final reply of the call that owns the channel.
//
// Thread-safe: send() may be called from any thread.
#pragma once

#include <cstdint>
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
};

using ChannelPtr = std::shared_ptr<Channel>;

}  // namespace shell
