// The process-wide registry of job children (Python jobs, media programs,
// the pool's children): the ids that may be killed.
//
// Invariant: an id is registered only from just after its child started
// until just before the child is reaped. While it is registered the child is
// running or an unreaped zombie, so the system cannot hand its number to
// another process, and a kill through the registry never reaches a stranger.
//
// The lock is never held while waiting for a child or reading a pipe; it is
// held across a kill (which does not block). A lock left poisoned by a
// panicking holder is used anyway: no operation here fails.
//
// Thread-safe.
#pragma once

#include <cstdint>
#include <vector>

#include "core/poison_mutex.hpp"
#include "core/result.hpp"

namespace quill::job_process {

class ChildProcess;

using JobProcessList = std::vector<std::int32_t>;
using JobProcessGuard = PoisonMutex<JobProcessList>::Guard;

// Takes the registry lock (poison ignored). Hold the guard briefly: test
// membership or walk the list, never wait while holding it.
JobProcessGuard lock_job_processes();

// Appends the id (the same id may be added twice).
void register_job_process(std::int32_t pid);
// Removes every occurrence of the id.
void unregister_job_process(std::int32_t pid);

// Waits until the child has exited without reaping it (waitid with WNOWAIT;
// WNOHANG too when `blocking` is false). Interrupted calls are repeated.
// False only for a non-blocking call that found the child still running; a
// failed call counts as gone (true).
bool wait_process_exit(std::int32_t pid, bool blocking);

// Waits for and reaps `child`, keeping the invariant: a registered child is
// first waited for without reaping, then unregistered, then reaped. Gives
// the raw wait status or the system's error text.
Result<int> wait_job_process(ChildProcess& child);

// SIGKILL to the process group `pid` and then to `pid`; results ignored.
// Does nothing for 0 or a negative id. Does not look at the registry.
void kill_process_group(std::int32_t pid);

// Under the lock: kills (kill_process_group) only a non-zero, registered id.
// An id never registered, or already reaped, is left alone.
void kill_job_process(std::int32_t pid);

// The exit sequence's last step: under the lock, kill_process_group for
// every registered id. The list is left as it is and nothing is waited for.
void kill_all_job_processes();

}  // namespace quill::job_process
