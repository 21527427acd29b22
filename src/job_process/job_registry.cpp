/*
 * Keeps the pids of running children in one mutex-guarded list, so that a kill through the list
 * reaches only a child not yet reaped. The waiter lets the child exit without reaping it, takes it
 * off the list and only then reaps, because a reaped pid can be given to a stranger. Kills hold
 * the lock while they signal, so no entry can leave the list in between.
 */
#include "job_process/job_registry.hpp"

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>

#include "job_process/child_process.hpp"

namespace quill::job_process {

namespace {

// Never destroyed: children may still be killed while statics go away.
PoisonMutex<JobProcessList>& registry() {
    static auto* r = new PoisonMutex<JobProcessList>();
    return *r;
}

bool contains(const JobProcessList& list, std::int32_t pid) {
    return std::find(list.begin(), list.end(), pid) != list.end();
}

}  // namespace

JobProcessGuard lock_job_processes() { return registry().lock_anyway(); }

void register_job_process(std::int32_t pid) { lock_job_processes()->push_back(pid); }

void unregister_job_process(std::int32_t pid) { std::erase(*lock_job_processes(), pid); }

bool wait_process_exit(std::int32_t pid, bool blocking) {
    const int flags = WEXITED | WNOWAIT | (blocking ? 0 : WNOHANG);
    for (;;) {
        siginfo_t info{};
        // With WNOHANG a result of 0 can also mean that nothing has exited yet; si_pid then keeps
        // its 0.
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, flags) == 0) return blocking || info.si_pid != 0;
        if (errno == EINTR) continue;
        // Other errors, such as ECHILD for a child already reaped, count as exited.
        return true;
    }
}

Result<int> wait_job_process(ChildProcess& child) {
    const std::int32_t pid = child.pid();
    bool registered = false;
    {
        auto list = lock_job_processes();
        registered = contains(*list, pid);
    }
    if (registered) {
        wait_process_exit(pid, true);
        unregister_job_process(pid);
    }
    return child.wait();
}

void kill_process_group(std::int32_t pid) {
    // Signal target 0 is the caller's own process group, and a pid of -1 would reach every process
    // it may signal.
    if (pid <= 0) return;
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
}

void kill_job_process(std::int32_t pid) {
    if (pid == 0) return;
    auto list = lock_job_processes();
    if (contains(*list, pid)) kill_process_group(pid);
}

void kill_all_job_processes() {
    auto list = lock_job_processes();
    for (std::int32_t pid : *list) kill_process_group(pid);
}

}  // namespace quill::job_process
