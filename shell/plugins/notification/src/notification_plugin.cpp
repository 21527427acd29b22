/*
 * Shows desktop notifications for pages and sends clicks and dismissals back as events. The call
 * method picks the command; show hands a notification to bus_ and records it in shown_, which ties
 * the page's id to the id the service gave. Signals from bus_ arrive with the service's id, are
 * looked up in shown_ and go through emit to the windows that registered a listener. The maps,
 * counters, listeners and app_ are shared under mutex_, which is released before bus_ is asked to
 * show or close something and before events go out.
 */
#include "shell/plugins/notification_plugin.hpp"

#include <algorithm>
#include <limits>

namespace shell::plugins {
namespace {

constexpr std::string_view k_no_service = "notifications are not allowed: the desktop has no notification service";
constexpr std::string_view k_action_event = "actionPerformed";
constexpr std::string_view k_dismiss_event = "dismissed";

// A member of the wrong type counts as absent, so a number as `title` is refused as missing while
// a number as `body` just gives an empty body. The caller must pass an object.
std::optional<std::string> text_member(const Json& o, const char* key) {
    auto it = o.find(key);
    if (it == o.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// "invalid args `{key}` for command `{command}`: {why}"
std::string bad(std::string_view command, std::string_view key, std::string_view why) {
    return quill::invalid_args(command, key, why);
}

// An id as the page writes it: a whole number that fits in 32 bits.
std::optional<std::int32_t> page_id(const Json& v) {
    // An object stands for its own `id` member, so cancel takes both 7 and {"id": 7}, such as an
    // entry from get_active.
    if (v.is_object()) {
        auto it = v.find("id");
        if (it == v.end()) return std::nullopt;
        return page_id(*it);
    }
    if (!v.is_number_integer()) return std::nullopt;
    // Unsigned values are compared before any signed conversion: 18446744073709551615 read as a
    // signed 64-bit number would turn into -1 and pass the range check below.
    if (v.is_number_unsigned()) {
        const auto u = v.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) return std::nullopt;
        return static_cast<std::int32_t>(u);
    }
    const auto i = v.get<std::int64_t>();
    if (i < std::numeric_limits<std::int32_t>::min() || i > std::numeric_limits<std::int32_t>::max())
        return std::nullopt;
    return static_cast<std::int32_t>(i);
}

// There is no third state for a question still open, since permission here is just whether a
// notification service is present.
std::string state_of(bool granted) { return granted ? "granted" : "denied"; }

// The shape shared by get_active and the `notification` part of an action event; `actionTypeId` is
// left out, not null, when the notification had none.
Json describe(std::int32_t id, const NotificationPlugin::Shown& s) {
    Json j = {{"id", id}, {"title", s.title}, {"body", s.body}};
    if (s.action_type) j["actionTypeId"] = *s.action_type;
    return j;
}

}  // namespace

// The callbacks handed to bus_ hold `this`, so the plugin must stay at one address for as long as
// bus_ can call them.
NotificationPlugin::NotificationPlugin(std::string app_name)
    : app_name_(std::move(app_name)),
      bus_(NotificationSignals{[this](std::uint32_t id, const std::string& a) { on_action(id, a); },
                               [this](std::uint32_t id, std::uint32_t reason) { on_closed(id, reason); }}) {}

PluginResult NotificationPlugin::show(const PluginCall& c, const Json& options) {
    if (!options.is_object()) return error(bad(c.command, "options", "expected an object"));
    const auto title = text_member(options, "title");
    if (!title) return error(bad(c.command, "options", "the notification needs a text `title`"));
    DesktopNotification n;
    n.app_name = app_name_;
    n.summary = *title;
    n.body = text_member(options, "body").value_or("");
    n.icon = text_member(options, "icon").value_or("");
    std::optional<std::int32_t> wanted;
    // A null `id` counts as none and gets a number below; any other value must be a valid id, or
    // nothing is shown.
    if (auto it = options.find("id"); it != options.end() && !it->is_null()) {
        wanted = page_id(*it);
        if (!wanted) return error(bad(c.command, "options", "`id` must be a 32-bit whole number"));
    }
    const auto type = text_member(options, "actionTypeId");
    std::vector<Action> actions;
    // An `actions` member that is not a list is ignored, but one bad entry in a list refuses the
    // whole notification.
    if (auto it = options.find("actions"); it != options.end() && it->is_array())
        for (const auto& a : *it) {
            auto id = a.is_object() ? text_member(a, "id") : std::nullopt;
            if (!id) return error(bad(c.command, "options", "each action needs a text `id`"));
            // Without a title the button shows its id.
            actions.push_back({*id, text_member(a, "title").value_or(*id)});
        }
    std::int32_t id = 0;
    {
        std::lock_guard lock(mutex_);
        // The first call to get here supplies the app handle that emit uses later, when a signal
        // arrives with no call at hand.
        if (!app_) app_ = &c.app;
        if (type) {
            auto t = types_.find(*type);
            // The registered type's actions go before the notification's own. An unknown type adds
            // none, yet its name is still recorded and reported with the notification.
            if (t != types_.end()) actions.insert(actions.begin(), t->second.begin(), t->second.end());
        }
        id = wanted.value_or(0);
        // Numbers the page chose itself may lie ahead of the counter, so those still shown are
        // skipped: with next_id_ at 3 and 3 in use, this one gets 4. The counter moves on under
        // the lock, so two calls at once cannot draw the same number.
        if (!wanted) {
            while (shown_.contains(next_id_)) ++next_id_;
            id = next_id_++;
        }
        // Reusing the id of a notification still shown replaces that one on the desktop instead of
        // adding a second; a freshly drawn number is not in shown_, so it replaces nothing.
        if (auto it = shown_.find(id); it != shown_.end()) n.replaces = it->second.service_id;
    }
    // Clicking the notification itself is the "default" action.
    n.actions.emplace_back("default", "");
    for (const auto& a : actions) n.actions.emplace_back(a.id, a.title);
    auto service_id = bus_.present() ? bus_.notify(n) : quill::Result<std::uint32_t>(quill::fail(std::string(k_no_service)));
    if (!service_id) {
        // A notification never shown takes no id.
        std::lock_guard lock(mutex_);
        // The number goes back only if no other call has drawn one since: after 5 was drawn,
        // next_id_ at 6 returns to 5, but at 7 it stays and 5 is skipped.
        if (!wanted && next_id_ == id + 1) next_id_ = id;
        return error(service_id.error());
    }
    {
        std::lock_guard lock(mutex_);
        // For a reused id this overwrites the entry, so later signals are matched against the new
        // service id.
        shown_[id] = Shown{*service_id, n.summary, n.body, type};
    }
    return reply(id);
}

// Entries leave shown_ before the service is asked to close them, so the closed signal that
// follows finds no match and the page gets no event for its own cancel. Unknown ids are passed
// over, and an id listed twice is closed once. The result of close is dropped: the entry is gone
// either way.
void NotificationPlugin::close_ids(const std::vector<std::int32_t>& ids) {
    std::vector<std::uint32_t> service_ids;
    {
        std::lock_guard lock(mutex_);
        for (auto id : ids)
            if (auto it = shown_.find(id); it != shown_.end()) {
                service_ids.push_back(it->second.service_id);
                shown_.erase(it);
            }
    }
    for (auto s : service_ids) (void)bus_.close(s);
}

// Takes mutex_ itself, so callers must have released it. The window names are copied under the
// lock and the events sent after it.
void NotificationPlugin::emit(const std::string& event, const Json& payload) {
    std::vector<std::string> windows;
    AppHandle* app = nullptr;
    {
        std::lock_guard lock(mutex_);
        app = app_;
        // A window gets each event once however many listeners it has: two from "main" and one
        // from "side" make two sends.
        for (const auto& l : listeners_)
            if (l.event == event && std::ranges::find(windows, l.window) == windows.end()) windows.push_back(l.window);
    }
    if (!app) return;
    for (const auto& w : windows) app->events().emit_to(w, "notification://" + event, payload);
}

void NotificationPlugin::on_action(std::uint32_t service_id, const std::string& action) {
    Json payload;
    {
        std::lock_guard lock(mutex_);
        // The map is keyed by the page's id, so finding a service id means walking through it.
        auto it = std::ranges::find_if(shown_, [&](const auto& e) { return e.second.service_id == service_id; });
        if (it == shown_.end()) return;  // not one of ours
        // The payload is a full copy, made while the entry is sure to exist. The entry stays in
        // shown_; it is on_closed or a cancel that removes it.
        payload = {{"id", it->first}, {"actionId", action}, {"notification", describe(it->first, it->second)}};
    }
    emit(std::string(k_action_event), payload);
}

void NotificationPlugin::on_closed(std::uint32_t service_id, std::uint32_t reason) {
    std::int32_t id = 0;
    {
        std::lock_guard lock(mutex_);
        auto it = std::ranges::find_if(shown_, [&](const auto& e) { return e.second.service_id == service_id; });
        if (it == shown_.end()) return;  // ours were taken out when the page closed them
        id = it->first;
        // The entry goes whatever the reason, so that get_active stops listing it; only the event
        // depends on the reason.
        shown_.erase(it);
    }
    // 1: expired, 2: dismissed by the user; 3 (closed by a call) and the
    // undefined 4 are no user's doing.
    if (reason != 1 && reason != 2) return;
    emit(std::string(k_dismiss_event), Json{{"id", id}, {"reason", reason == 1 ? "expired" : "dismissed"}});
}

PluginResult NotificationPlugin::call(const PluginCall& c) {
    const std::string_view cmd = c.command;
    // This command answers with a boolean, the next two with text, all from the same check, made
    // anew at each call.
    if (cmd == "is_permission_granted") return reply(bus_.present());
    if (cmd == "request_permission" || cmd == "permission_state") return reply(state_of(bus_.present()));
    if (cmd == "check_permissions") return reply(Json{{"display", state_of(bus_.present())}});
    if (cmd == "notify" || cmd == "show") {
        auto options = quill::take_arg<Json>(c.payload, cmd, "options");
        if (!options) return error(options.error());
        return show(c, *options);
    }
    if (cmd == "batch") {
        auto list = quill::take_arg<std::vector<Json>>(c.payload, cmd, "notifications");
        if (!list) return error(list.error());
        Json ids = Json::array();
        for (const auto& options : *list) {
            // Notifications are shown one by one, and the first failure ends the batch with its
            // error; those before it stay on screen and their ids are not returned. Since show
            // either replies or fails, r can be dereferenced here.
            auto r = show(c, options);
            if (!*r) return r;
            ids.push_back(std::get<Json>(**r));
        }
        return reply(std::move(ids));
    }
    if (cmd == "cancel" || cmd == "remove_active") {
        auto list = quill::take_arg<std::optional<std::vector<Json>>>(c.payload, cmd, "notifications");
        if (!list) return error(list.error());
        std::vector<std::int32_t> ids;
        // No list means every notification shown, while an empty list closes nothing. One bad
        // entry fails the command before anything is closed.
        if (*list) {
            for (const auto& v : **list) {
                auto id = page_id(v);
                if (!id) return error(bad(cmd, "notifications", "expected notification ids"));
                ids.push_back(*id);
            }
        } else {
            std::lock_guard lock(mutex_);
            for (const auto& [id, _] : shown_) ids.push_back(id);
        }
        close_ids(ids);
        return reply(nullptr);
    }
    if (cmd == "get_active") {
        Json out = Json::array();
        std::lock_guard lock(mutex_);
        for (const auto& [id, s] : shown_) out.push_back(describe(id, s));
        return reply(std::move(out));
    }
    // Nothing here schedules notifications for later, so none are ever pending.
    if (cmd == "get_pending") return reply(Json::array());
    if (cmd == "register_action_types") {
        auto types = quill::take_arg<std::vector<Json>>(c.payload, cmd, "types");
        if (!types) return error(types.error());
        // Types are gathered here first, so one bad entry leaves types_ as it was. If an id comes
        // twice in one call, the last wins.
        std::map<std::string, std::vector<Action>> made;
        for (const auto& t : *types) {
            auto id = t.is_object() ? text_member(t, "id") : std::nullopt;
            auto actions = t.is_object() ? t.find("actions") : t.end();
            if (!id || actions == t.end() || !actions->is_array())
                return error(bad(cmd, "types", "each type needs a text `id` and an `actions` list"));
            std::vector<Action> list;
            for (const auto& a : *actions) {
                auto aid = a.is_object() ? text_member(a, "id") : std::nullopt;
                if (!aid) return error(bad(cmd, "types", "each action needs a text `id`"));
                list.push_back({*aid, text_member(a, "title").value_or(*aid)});
            }
            made[*id] = std::move(list);
        }
        std::lock_guard lock(mutex_);
        // Types of the same id are replaced and the others kept. Since show copies a type's
        // actions, notifications already on screen keep their old buttons.
        for (auto& [id, list] : made) types_[id] = std::move(list);
        return reply(nullptr);
    }
    if (cmd == "register_listener") {
        auto event = quill::take_arg<std::string>(c.payload, cmd, "event");
        if (!event) return error(event.error());
        if (*event != k_action_event && *event != k_dismiss_event)
            return error("unknown notification event " + *event + ": use actionPerformed or dismissed");
        std::lock_guard lock(mutex_);
        if (!app_) app_ = &c.app;
        // One counter serves both events, and the listener is tied to the calling window, which is
        // where its events go.
        const std::uint32_t id = next_listener_++;
        listeners_.push_back({id, *event, std::string(c.window_label)});
        return reply(id);
    }
    if (cmd == "remove_listener") {
        auto event = quill::take_arg<std::string>(c.payload, cmd, "event");
        if (!event) return error(event.error());
        auto id = quill::take_arg<std::uint32_t>(c.payload, cmd, "id");
        if (!id) return error(id.error());
        std::lock_guard lock(mutex_);
        // Id and event must both match. Removing a listener that is not there also answers null.
        std::erase_if(listeners_, [&](const Listener& l) { return l.id == *id && l.event == *event; });
        return reply(nullptr);
    }
    if (cmd == "create_channel" || cmd == "delete_channel" || cmd == "list_channels")
        return error("notification channels are not supported on this platform");
    return not_mine();
}

}  // namespace shell::plugins
