// The desktop's notification service on the session bus
// ("org.freedesktop.Notifications"): Notify and CloseNotification, and its
// ActionInvoked and NotificationClosed signals.
//
// The connection is our own (not the shell's shared one) and is made at the
// first use; the signals arrive on a thread of its own, which hands them to
// the handlers given at construction. When there is no bus, every call fails
// and present() is false.
//
// Thread-safe; the handlers run on the bus thread, one at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/result.hpp"

namespace shell::plugins {

struct DesktopNotification {
    std::string app_name;
    std::uint32_t replaces = 0;  // the service's id of the one it replaces, 0 for none
    std::string icon;            // an icon name or a file path; may be empty
    std::string summary, body;
    std::vector<std::pair<std::string, std::string>> actions;  // key, label
};

struct NotificationSignals {
    std::function<void(std::uint32_t id, const std::string& action)> action_invoked;
    std::function<void(std::uint32_t id, std::uint32_t reason)> closed;
};

class NotificationBus {
public:
    explicit NotificationBus(NotificationSignals signals);
    ~NotificationBus();
    NotificationBus(const NotificationBus&) = delete;
    NotificationBus& operator=(const NotificationBus&) = delete;

    // The service is running on the bus, or the bus can start it.
    bool present();
    // The service's id of the notification shown.
    quill::Result<std::uint32_t> notify(const DesktopNotification& n);
    quill::Status close(std::uint32_t id);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace shell::plugins
