// Events to the page: by name, with a JSON payload, to every window's web
// view or to one web view by label. The emitter learns whether delivery
// failed (no such web view, or the page could not take it).
//
// Thread-safe: emit from any thread; delivery happens on the main thread.
#pragma once

#include <string_view>

#include "shell/channel.hpp"

namespace shell {

class Events {
public:
    virtual ~Events() = default;
    virtual bool emit_all(std::string_view event, const Json& payload) = 0;
    virtual bool emit_to(std::string_view webview_label, std::string_view event, const Json& payload) = 0;
};

}  // namespace shell
