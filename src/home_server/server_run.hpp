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

#include "home_server/device_hub.hpp"
#include "home_server/limits.hpp"

namespace quill::home_server {

struct HomeServerState;

struct ServerRun {
    HomeServerState* state = nullptr;  // lives until the process exits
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
};

}  // namespace quill::home_server
