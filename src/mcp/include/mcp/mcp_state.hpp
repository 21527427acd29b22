// The MCP server: its frame (token, generation, pending replies, shutdown,
// port) and its client sessions. Registered once at start, empty, and handed
// to every command that names it; every field guards itself with its own
// lock, and a poisoned lock is a fatal fault.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "core/poison_mutex.hpp"
#include "local_server/frame.hpp"

namespace quill::mcp {

// One client of the MCP server, keyed by its `mcp-session-id`.
struct McpSession {
    std::optional<std::string> client;   // clientInfo.name of its initialize, trimmed
    std::optional<std::string> version;  // clientInfo.version, as sent
    std::uint64_t connected_at = 0;      // ms since the epoch
    std::chrono::steady_clock::time_point last_seen;
    std::uint64_t calls = 0;             // messages that mention "tools/call"
    std::uint32_t streams = 0;           // open event streams
};

// How long things take. Fixed for the life of the state; tests shorten them.
struct McpTimings {
    std::chrono::milliseconds reply_wait{120'000};  // for the page's answer
    std::chrono::milliseconds sweep_period{30'000};
    std::chrono::milliseconds idle_limit{600'000};  // a session without streams
    std::chrono::milliseconds keepalive{15'000};    // event-stream comment
    // The least time between two "mcp://sessions" broadcasts that follow
    // changes: a busy client changes its session with every message.
    std::chrono::milliseconds sessions_gap{50};
};

struct McpState {
    explicit McpState(McpTimings t = {}, local_server::ConnectionLimits l = {}) : timings(t), limits(l) {}

    // constant after construction
    const McpTimings timings;
    const local_server::ConnectionLimits limits;

    local_server::ServerFrame frame{"mcp"};
    PoisonMutex<std::map<std::string, McpSession, std::less<>>> sessions;
    static constexpr std::string_view sessions_lock = "mcp sessions";

    // Whether an "mcp://sessions" broadcast after a change is on its way,
    // and when the last one ran (steady-clock nanoseconds).
    std::atomic<bool> sessions_broadcast_queued{false};
    std::atomic<std::int64_t> sessions_broadcast_at{0};
};

}  // namespace quill::mcp
