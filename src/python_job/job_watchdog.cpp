/*
 * Kills a job's process if the job has not reported done within its time limit, waiting through a
 * clock object that can be swapped.
 */
#include "python_job/job_watchdog.hpp"

#include "job_process/job_registry.hpp"

namespace quill::python_job {
namespace {

class SteadyWatchdogClock final : public WatchdogClock {
public:
    bool wait(JobDoneSignal& done, std::chrono::seconds timeout) override { return done.wait_for(timeout); }
};

}  // namespace

void JobDoneSignal::notify() {
    {
        std::lock_guard lock(mutex_);
        done_ = true;
    }
    cv_.notify_all();
}

bool JobDoneSignal::done() const {
    std::lock_guard lock(mutex_);
    return done_;
}

bool JobDoneSignal::wait_for(std::chrono::nanoseconds limit) {
    std::unique_lock lock(mutex_);
    // The predicate makes a notify that came before the wait count, and it filters out spurious
    // wakeups.
    return cv_.wait_for(lock, limit, [&] { return done_; });
}

std::shared_ptr<WatchdogClock> real_watchdog_clock() { return std::make_shared<SteadyWatchdogClock>(); }

void job_watchdog(WatchdogClock& clock, JobDoneSignal& done, std::chrono::seconds timeout,
                  std::atomic<bool>& timed_out, const std::atomic<std::int32_t>& pid) {
    if (clock.wait(done, timeout)) return;
    // Set before the kill, so the reason is already readable when the process dies.
    timed_out.store(true);
    if (const std::int32_t running = pid.load(); running != 0) job_process::kill_job_process(running);
}

}  // namespace quill::python_job
