// The frame shared by the local servers: the fields each server state
// holds (every one behind its own lock), the start and stop sequences, and
// the sweeper.
//
// The start and stop sequences run one at a time under the frame's
// lifecycle lock; inside them, and everywhere else, the fields' locks are
// taken one at a time, never two at once, and never while waiting for the
// page, a timer or the network. A poisoned lock is a fatal fault.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/poison_mutex.hpp"
#include "core/result.hpp"
#include "local_server/http_server.hpp"
#include "local_server/pending.hpp"
#include "local_server/shutdown.hpp"

namespace quill::local_server {

struct ServerFrame {
    // `name` starts the lock names ("mcp" gives "mcp token poisoned").
    explicit ServerFrame(const std::string& name)
        : token_lock(name + " token"),
          generation_lock(name + " generation"),
          pending_lock(name + " pending"),
          shutdown_lock(name + " shutdown"),
          port_lock(name + " port") {}

    // constant after construction
    const std::string token_lock, generation_lock, pending_lock, shutdown_lock, port_lock;

    // Present exactly while the server runs.
    PoisonMutex<std::optional<std::string>> token;
    // Raised by 1 at every start and every stop; background tasks end when
    // it differs from the value they were started with.
    PoisonMutex<std::uint64_t> generation{0};
    // Requests waiting for the page's answer.
    PoisonMutex<PendingTable> pending;
    // Fires the graceful end of the running server.
    PoisonMutex<std::optional<ShutdownSender>> shutdown;
    // The listening port; the server counts as running exactly while present.
    PoisonMutex<std::optional<std::uint16_t>> port;
    // Held across a whole start or stop sequence. Two starts at once would
    // otherwise both bind, and the earlier caller would hand out the port
    // and token of a server the later one had just ended (the MCP discovery
    // file naming a port anyone may bind next); a stop in the middle of a
    // start would leave a discovery file or a half-stored run behind.
    std::mutex lifecycle;

    std::optional<std::uint16_t> read_port() { return *port.lock_or_panic(port_lock); }
    std::optional<std::string> read_token() { return *token.lock_or_panic(token_lock); }
    std::uint64_t read_generation() { return *generation.lock_or_panic(generation_lock); }
};

// Port and token as read one after the other (a stop in between can leave
// the token absent).
struct RunInfo {
    std::optional<std::uint16_t> port;
    std::optional<std::string> token;
};

RunInfo read_run_info(ServerFrame& frame);

// What a server adds to the start sequence.
struct StartSteps {
    std::function<void()> clear_sessions;                                // with the new state
    std::function<void(std::uint16_t, const std::string&)> after_store;  // may be empty
    std::chrono::milliseconds sweep_period;
    std::function<void()> sweep;
    std::function<std::vector<Route>(std::uint64_t run)> routes;  // for the run of this generation
    Admission admit;  // the access check, from the head of each request
    ConnectionLimits limits;
    std::string log_target;  // "quill_mark_lib::<server>"
    std::string log_prefix;  // "[<server>]"
    std::function<void()> emit_sessions;
};

// The start sequence, under the lifecycle lock: a running server replies
// its current port and token and changes nothing; otherwise bind
// 127.0.0.1:0, read the bound port, make a new token (a version-4 UUID),
// store token, port and shutdown sender, clear the sessions, raise the
// generation, run `after_store`, start the sweeper and the server task,
// broadcast the sessions. Bind and local-address failures leave the state
// untouched.
Result<RunInfo> start_frame(ServerFrame& frame, const StartSteps& steps);

// What a server adds to the stop sequence.
struct StopSteps {
    std::function<void()> clear_sessions;  // wakes what waits on them first, if anything
    std::function<void()> after_signal;    // may be empty
    std::function<void()> emit_sessions;
};

// The stop sequence, under the lifecycle lock (so it waits for a start in
// progress and then undoes it whole); runs the same way when the server is
// not running. Requests waiting for the page see `dropped`.
void stop_frame(ServerFrame& frame, const StopSteps& steps);

// Runs `sweep` at once and then every `period` while the generation is `g`.
// The frame must outlive the sweeper (states live until the process exits).
void start_sweeper(ServerFrame& frame, std::uint64_t g, std::chrono::milliseconds period, std::function<void()> sweep);

}  // namespace quill::local_server
