// The home server for the user's devices: its hub, the record of the
// running server, and the keep-awake child. Registered once at start, empty,
// and handed to every command that names it. Lock order: the server slot
// before the hub; the keep-awake child before its error. A poisoned lock is
// a fatal fault.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/poison_mutex.hpp"
#include "home_server/auth.hpp"
#include "home_server/device_hub.hpp"
#include "home_server/limits.hpp"
#include "job_process/child_process.hpp"
#include "local_server/shutdown.hpp"

namespace quill::home_server {

// The running server's record. The token is never logged or written down.
struct RunningServer {
    std::string token;
    NonceCache nonces;
    local_server::ShutdownSender shutdown;  // dropping it stops the server task
    std::uint16_t port = 0;                 // the port actually bound
    std::uint64_t run = 0;                  // the hub's number of this run (open_hub)
};

// The keep-awake child (systemd-inhibit in its own process group).
// Destroying it kills the group and the child and reaps it.
struct KeepAwake {
    job_process::ChildProcess child;
};

struct HomeServerState {
    static constexpr std::string_view server_lock = "home server";
    static constexpr std::string_view keep_awake_lock = "home server keep-awake";
    static constexpr std::string_view keep_awake_error_lock = "home server keep-awake error";

    std::shared_ptr<DeviceHub> hub = std::make_shared<DeviceHub>();
    PoisonMutex<std::optional<RunningServer>> server;
    PoisonMutex<std::optional<KeepAwake>> keep_awake;
    PoisonMutex<std::optional<std::string>> keep_awake_error;

    // One keep-awake change at a time; held across the start's settle wait so
    // that the child slot itself is only ever locked briefly.
    std::mutex keep_awake_change;
    // Raised by every stop and every "off": a start still settling then gives
    // its child up instead of keeping it.
    std::atomic<std::uint64_t> keep_awake_generation{0};

    // How long an accepted connection may take to become an admitted device
    // (the seam for tests; read at each start).
    std::chrono::milliseconds admission_deadline = k_admission_deadline;
    DeviceTimings device_timings;
#ifdef QUILL_HOME_SERVER_TEST_SEAMS
    // Called on the connection's strand after a device's upgrade, before it
    // joins the hub (read at each start).
    std::function<void()> before_device_joins;
#endif
};

}  // namespace quill::home_server
