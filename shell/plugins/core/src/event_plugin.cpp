/*
 * Checks a page's event request and either hands out a listener id or passes the event on to the
 * application's event sender. The command name is settled first, then the target for emit_to, then
 * the event name, and only then the arguments of the single command. The one piece of state is the
 * id counter; no list of listeners is kept here.
 */
#include "shell/plugins/event_plugin.hpp"

namespace shell::plugins {
namespace {

quill::Result<std::string> event_arg(const PluginCall& c) {
    auto event = quill::take_arg<std::string>(c.payload, c.command, "event");
    if (!event) return event;
    if (!valid_event_name(*event))
        return quill::fail("invalid event name `" + *event + "`: use letters, digits, `-`, `/`, `:` and `_` only");
    return event;
}

// A window label, or an object with a string member "label".
quill::Result<std::string> target_arg(const PluginCall& c) {
    auto target = quill::take_arg<Json>(c.payload, c.command, "target");
    if (!target) return quill::fail(target.error());
    if (target->is_string()) return target->get<std::string>();
    if (target->is_object()) {
        auto it = target->find("label");
        if (it != target->end() && it->is_string()) return it->get<std::string>();
    }
    return quill::fail(quill::invalid_args(c.command, "target", "expected a window label or an object with a label"));
}

}  // namespace

bool valid_event_name(std::string_view name) {
    // The loop below has nothing to reject in an empty name and would accept it.
    if (name.empty()) return false;
    for (const char ch : name) {
        const bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
                        ch == '-' || ch == '/' || ch == ':' || ch == '_';
        if (!ok) return false;
    }
    return true;
}

PluginResult EventPlugin::call(const PluginCall& c) {
    const std::string_view cmd = c.command;
    if (cmd != "listen" && cmd != "unlisten" && cmd != "emit" && cmd != "emit_to") return not_mine();
    std::string target;
    if (cmd == "emit_to") {
        auto t = target_arg(c);
        if (!t) return error(t.error());
        target = std::move(*t);
    }
    auto event = event_arg(c);
    if (!event) return error(event.error());
    // fetch_add gives the value before the increment, so the first id is 1 and concurrent calls
    // get different ids.
    if (cmd == "listen") return reply(next_id_.fetch_add(1));
    if (cmd == "unlisten") {
        // The id only has to parse as a 32-bit number; it is not compared with ids handed out
        // earlier.
        auto id = quill::take_arg<std::uint32_t>(c.payload, cmd, "eventId");
        if (!id) return error(id.error());
        return reply(nullptr);
    }
    auto payload = quill::take_arg<std::optional<Json>>(c.payload, cmd, "payload");
    if (!payload) return error(payload.error());
    const Json value = payload->value_or(Json(nullptr));
    // The delivery result is dropped, so the page gets null even when no window took the event.
    if (cmd == "emit") (void)c.app.events().emit_all(*event, value);
    else (void)c.app.events().emit_to(target, *event, value);
    return reply(nullptr);
}

}  // namespace shell::plugins
