// The managed state of Python jobs: the cancel flags by token, the running
// job's token and process id, and the runner lock that lets one job run at
// a time.
//
// Locks: the runner lock is held for a whole run; the flag table's and the
// running token's locks only for short updates, never one inside the other.
// A cancel takes the running token's lock and, inside it, the job-process
// registry's (through kill_job_process).
//
// Thread-safe.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>

#include "core/poison_mutex.hpp"
#include "python_job/job_watchdog.hpp"

namespace quill::python_job {

// A cancel for a token that never runs leaves its flag waiting for a job
// with that token; at most this many such flags are kept, the oldest dropped.
inline constexpr std::size_t k_default_waiting_cancel_limit = 1'024;

using JobCancelFlag = std::shared_ptr<std::atomic<bool>>;

struct JobCancelFlags {
    struct Entry {
        JobCancelFlag flag;
        std::uint64_t order = 0;  // when it was stored: smaller is older
    };
    std::map<std::uint64_t, Entry> by_token;
    std::uint64_t next_order = 0;
};

struct PythonJobState {
    PoisonMutex<std::optional<std::uint64_t>> running_token;
    PoisonMutex<JobCancelFlags> cancel_flags;
    PoisonMutex<bool> runner;  // the runner lock; its value is unused
    std::atomic<std::int32_t> pid{0};  // the running job process, 0 when none

    // Settings: the waiting-flag limit, and the clock the watchdog waits on.
    std::size_t waiting_cancel_limit = k_default_waiting_cancel_limit;
    std::shared_ptr<WatchdogClock> watchdog_clock = real_watchdog_clock();
};

// The token's flag, created unset and stored when absent. Storing a new one
// drops the oldest flags that no job holds once more than the limit wait. A
// poisoned table gives a fresh flag that is stored nowhere.
JobCancelFlag job_cancel_flag(PythonJobState& state, std::uint64_t token);
void forget_job_token(PythonJobState& state, std::uint64_t token);
void set_running_job(PythonJobState& state, std::optional<std::uint64_t> token);

// Sets the token's flag, then kills the job process when that token is the
// one running. Never fails.
void cancel_python_job(PythonJobState& state, std::uint64_t token);

// Exit step: kills the recorded job process, if any.
void kill_python_job_at_exit(PythonJobState& state);

}  // namespace quill::python_job
