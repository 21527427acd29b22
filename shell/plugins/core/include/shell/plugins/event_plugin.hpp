// The built-in event plugin ("plugin:event|<command>"): events that a page
// sends to the pages of the application's windows, and the registration of
// a page's listeners.
//
//   listen {event}                      -> the listener's id (a positive number)
//   unlisten {event, eventId}           -> null
//   emit {event, payload?}              -> null; to the page of every window
//   emit_to {target, event, payload?}   -> null; to the page of the window
//                                          `target` (a label, or {label}); a
//                                          window that is not there gets nothing
//
// Listeners live in the page: the shell hands each event to the page of
// every window (or of one), whose bridge calls the handlers registered for
// the name. listen and unlisten are the permission-checked half of that
// registration: the page's bridge calls them, so a window without the
// grant cannot listen, and they check the name and hand out the id.
//
// Event names are non-empty and made of ASCII letters, digits, "-", "/",
// ":" and "_"; any other name fails with "invalid event name `{name}`: use
// letters, digits, `-`, `/`, `:` and `_` only".
//
// Thread-safe.
#pragma once

#include <atomic>

#include "shell/plugins/plugin_command.hpp"

namespace shell::plugins {

bool valid_event_name(std::string_view name);

class EventPlugin : public PluginCommands {
public:
    std::string_view name() const override { return "event"; }
    PluginResult call(const PluginCall& call) override;

private:
    std::atomic<std::uint32_t> next_id_{1};
};

}  // namespace shell::plugins
