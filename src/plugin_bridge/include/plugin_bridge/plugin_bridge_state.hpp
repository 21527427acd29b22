// The plugin bridge: its frame (token, generation, pending replies,
// shutdown, port), its plugin sessions with their event queues and uploads,
// and the switch for chunked uploads. Registered once at start, empty, and
// handed to every command that names it; every field guards itself with its
// own lock, and a poisoned lock is a fatal fault.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "core/poison_mutex.hpp"
#include "local_server/frame.hpp"
#include "plugin_bridge/chunks.hpp"
#include "plugin_bridge/notifier.hpp"

namespace quill::plugin_bridge {

inline constexpr std::size_t k_plugin_queue_limit = 256;

// One plugin, opened by its "hello" and keyed by its session id.
struct PluginSession {
    std::optional<std::string> plugin;    // label: 1..200 bytes, trimmed
    std::optional<std::string> document;  // label: 1..200 bytes, trimmed
    std::uint64_t connected_at = 0;       // ms since the epoch
    std::chrono::steady_clock::time_point last_seen;
    std::uint64_t calls = 0;              // /v1/rpc requests after the hello
    std::deque<std::string> queue;        // events for the plugin, oldest first, at most 256
    std::shared_ptr<Notifier> notifier = std::make_shared<Notifier>();
    Uploads uploads;
};

// How long things take. Fixed for the life of the state; tests shorten them.
struct BridgeTimings {
    std::chrono::milliseconds reply_wait{120'000};  // for the page's answer
    std::chrono::milliseconds sweep_period{15'000};
    std::chrono::milliseconds idle_limit{600'000};  // sessions and uploads
    std::chrono::milliseconds live_window{45'000};  // `live` in the sessions list
};

struct PluginBridgeState {
    explicit PluginBridgeState(BridgeTimings t = {}, local_server::ConnectionLimits l = {})
        : timings(t), limits(l) {}

    // constant after construction
    const BridgeTimings timings;
    const local_server::ConnectionLimits limits;

    local_server::ServerFrame frame{"plugin bridge"};
    PoisonMutex<std::map<std::string, PluginSession, std::less<>>> sessions;
    static constexpr std::string_view sessions_lock = "plugin bridge sessions";
    // Chunked uploads accepted; false at start, set only by the page.
    PoisonMutex<bool> chunks{false};
    static constexpr std::string_view chunks_lock = "plugin bridge chunks";
};

}  // namespace quill::plugin_bridge
