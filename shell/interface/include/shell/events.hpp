// Events to the page: by name, with a JSON payload, to every window's web
// view or to one web view by label. The emitter learns whether delivery
// failed (no such web view, or the page could not take it).
//
// Thread-safe: emit from any thread; delivery happens on the main thread.
#pragma once

#include <functional>
#include <string_view>

#include "shell/channel.hpp"

namespace shell {

// Told once whether an event reached the page.
using DeliveryReport = std::function<void(bool delivered)>;

class Events {
public:
    virtual ~Events() = default;
    // True when the event was queued for a page of the application's own
    // origin; whether it ran there is not known yet.
    virtual bool emit_all(std::string_view event, const Json& payload) = 0;
    virtual bool emit_to(std::string_view webview_label, std::string_view event, const Json& payload) = 0;

    // Like emit_all, for an event the page must act on: `report` learns from
    // the page itself whether it took the event, that is whether a document
    // of the application's own origin that no navigation was replacing ran
    // it and had a listener for it. A page that is gone, is navigating or
    // does not listen (yet) gives false. `report` runs once, on the main
    // thread or, where the answer is known at once, on the calling thread.
    virtual void emit_all_confirmed(std::string_view event, const Json& payload, DeliveryReport report) {
        report(emit_all(event, payload));
    }
    // The same for the one web view `webview_label`; false at once when
    // there is none.
    virtual void emit_to_confirmed(std::string_view webview_label, std::string_view event, const Json& payload,
                                   DeliveryReport report) {
        report(emit_to(webview_label, event, payload));
    }
};

}  // namespace shell
