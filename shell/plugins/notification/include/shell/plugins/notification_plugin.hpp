// The notification plugin ("notification"): desktop notifications through
// the desktop's notification service (notification_bus.hpp). The page's
// numeric ids are its own; the plugin keeps which notification of the
// service each one is while it is shown.
//
//   is_permission_granted {}  -> true while the service is on the session bus
//   request_permission {}     -> "granted" | "denied" (the same test; the
//   permission_state {}          desktop asks the user nothing)
//   check_permissions {}      -> {"display": "granted" | "denied"}
//   notify {options} / show {options}
//                             -> the notification's id. options: title, body?,
//                                icon?, id? (a shown id is replaced),
//                                actionTypeId? (actions of a registered type),
//                                actions? ([{id, title}]); other members are
//                                ignored. Fails with the service's error, or
//                                "notifications are not allowed: the desktop
//                                has no notification service".
//   batch {notifications: [options]} -> [ids]
//   cancel {notifications?: [id]}    -> null; absent: every shown one
//   remove_active {notifications?: [id | {id}]} -> null; the same
//   get_active {}             -> [{id, title, body, actionTypeId?}] by id
//   get_pending {}            -> [] (nothing is ever scheduled)
//   register_action_types {types: [{id, actions: [{id, title}]}]} -> null
//   register_listener {event: "actionPerformed" | "dismissed"} -> listener id
//   remove_listener {event, id} -> null
//   create_channel, delete_channel, list_channels
//                             -> "notification channels are not supported on
//                                this platform"
//
// Events, to the window that registered a listener for them:
//   "notification://actionPerformed" {id, actionId, notification:
//       {id, title, body, actionTypeId?}}: the user chose an action
//       ("default": the notification itself);
//   "notification://dismissed" {id, reason: "expired" | "dismissed"}: the
//       user dismissed it or it expired (a cancel from the page sends none).
//
// Thread-safe.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "shell/plugins/notification_bus.hpp"
#include "shell/plugins/plugin_command.hpp"

namespace shell::plugins {

class NotificationPlugin : public PluginCommands {
public:
    explicit NotificationPlugin(std::string app_name);
    std::string_view name() const override { return "notification"; }
    PluginResult call(const PluginCall& call) override;

    struct Action {
        std::string id, title;
    };
    struct Shown {
        std::uint32_t service_id = 0;
        std::string title, body;
        std::optional<std::string> action_type;
    };
    struct Listener {
        std::uint32_t id = 0;
        std::string event, window;
    };

private:
    PluginResult show(const PluginCall& call, const Json& options);
    void close_ids(const std::vector<std::int32_t>& ids);
    void on_action(std::uint32_t service_id, const std::string& action);
    void on_closed(std::uint32_t service_id, std::uint32_t reason);
    void emit(const std::string& event, const Json& payload);

    std::string app_name_;
    std::mutex mutex_;
    AppHandle* app_ = nullptr;                              // guarded by mutex_; the first caller's
    std::map<std::int32_t, Shown> shown_;                   // guarded by mutex_
    std::map<std::string, std::vector<Action>> types_;      // guarded by mutex_
    std::vector<Listener> listeners_;                       // guarded by mutex_
    std::uint32_t next_listener_ = 1;                       // guarded by mutex_
    std::int32_t next_id_ = 1;                              // guarded by mutex_
    NotificationBus bus_;  // last: its signals reach the members above
};

}  // namespace shell::plugins
