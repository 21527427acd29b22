// What the server task and its connections share during one run of the
// home server.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "home_server/device_hub.hpp"
#include "home_server/home_server.hpp"
#include "home_server/limits.hpp"

namespace quill::home_server {

struct ServerRun {
    explicit ServerRun(HomeServerState& state) : hub(state.hub), state_(&state) {}

    // Shared, so that a device still finishing after the stop (and after its
    // state is gone) leaves a hub that exists.
    std::shared_ptr<DeviceHub> hub;
    AdmissionPools pools;
    std::chrono::milliseconds deadline{k_admission_deadline};
    DeviceTimings timings;
    // Set when the shutdown signal fires; a device that registers after that
    // leaves at once.
    std::atomic<bool> stopped{false};

    // Closers of the connections still on their way to becoming devices;
    // shutdown closes them (devices get their close frame through the hub).
    std::mutex mutex;
    std::uint64_t next_connection = 0;                          // guarded by mutex
    std::map<std::uint64_t, std::function<void()>> unadmitted;  // guarded by mutex

    std::uint64_t add_closer(std::function<void()> close) {
        std::lock_guard lock(mutex);
        const std::uint64_t id = ++next_connection;
        unadmitted.emplace(id, std::move(close));
        return id;
    }
    void remove_closer(std::uint64_t id) {
        std::lock_guard lock(mutex);
        unadmitted.erase(id);
    }
    void close_unadmitted() {
        std::map<std::uint64_t, std::function<void()>> all;
        {
            std::lock_guard lock(mutex);
            all.swap(unadmitted);
        }
        for (auto& [_, close] : all) close();
    }

    // The decision on an upgrade, taken against the server's state while the
    // run lasts; 401 once the run has stopped.
    UpgradeDecision decide_upgrade(std::optional<std::string_view> query, std::uint64_t now_ms) {
        std::lock_guard lock(state_mutex_);
        if (!state_) return {401, false, std::nullopt};
        return decide_device_upgrade(*state_, query, now_ms);
    }
    // Called by the shutdown, on the stopping thread: once it returns no
    // connection of this run touches the state, which may then go.
    void forget_state() {
        std::lock_guard lock(state_mutex_);
        state_ = nullptr;
    }

private:
    std::mutex state_mutex_;  // before the state's own locks
    HomeServerState* state_;  // guarded by state_mutex_
};

}  // namespace quill::home_server
