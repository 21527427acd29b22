// The decision model's Python server: at most one child process of an
// interpreter the user chose, running the module tirn.serve on a loopback
// port with a fresh bearer key, reused while the same interpreter and model
// are asked for.
//
// Locks: `server` is held across a whole decide call (start, readiness,
// request); `process` only briefly (the running check, a kill, recording the
// pid, the reap), never across network waits. The child is reaped only
// under `process`, with `running` cleared in the same hold, so a kill
// through the record never reaches a reused pid. Stop and the exit step
// never wait for `server` before they act: they kill through `process`.
//
// Thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>

#include "core/poison_mutex.hpp"

namespace quill::local_ai::decision_python {

struct DecisionServerProcess {
    bool running = false;
    std::uint32_t pid = 0;  // the server's process id, which leads its own group
};
using SharedServerProcess = std::shared_ptr<PoisonMutex<DecisionServerProcess>>;

// One running server (decision_server.cpp); dropping it stops it.
struct DecisionServer;
struct DecisionServerDeleter {
    void operator()(DecisionServer* server) const;
};
using DecisionServerPtr = std::unique_ptr<DecisionServer, DecisionServerDeleter>;

struct TirnPythonState {
    // constant after construction
    const SharedServerProcess process = std::make_shared<PoisonMutex<DecisionServerProcess>>();

    std::mutex server_mutex;
    DecisionServerPtr server;  // guarded by server_mutex

    // Stops asked for and not yet through: a start in progress gives up.
    std::atomic<int> stops_pending{0};
};

// tirn_python_stop's body: kills the running server through the record at
// once (a start in progress then fails), then waits for the lock and drops
// the server. Never fails.
void stop_tirn_python(TirnPythonState& state);

// The exit step: drops the server when the lock is free; otherwise kills
// the recorded process group without waiting (the work folder stays).
void stop_tirn_python_at_exit(TirnPythonState& state);

// How long the server is waited for. Test seam; the defaults are 2,700 s to
// be ready, 500 ms between readiness requests, 5 s for each readiness
// request and 600 s for the answer.
struct DecisionServerTimings {
    std::chrono::milliseconds ready_deadline{2'700'000};
    std::chrono::milliseconds poll_interval{500};
    std::chrono::milliseconds ready_request_limit{5'000};
    std::chrono::milliseconds answer_limit{600'000};
};
void test_set_decision_server_timings(const DecisionServerTimings& timings);
DecisionServerTimings decision_server_timings();

}  // namespace quill::local_ai::decision_python
