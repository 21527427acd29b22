// The watchdog of a Python job: waits for the run's end for at most the
// runner's timeout, and past it marks the job timed out and kills its
// process through the registry.
//
// The clock it waits on is a seam, so tests can let fifteen minutes pass at
// once. Thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

namespace quill::python_job {

// Told once, by the run, that the job process ended.
class JobDoneSignal {
public:
    void notify();
    bool done() const;
    // Waits at most `limit` of real time; true when the end was told.
    bool wait_for(std::chrono::nanoseconds limit);

private:
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    bool done_ = false;
};

class WatchdogClock {
public:
    virtual ~WatchdogClock() = default;
    // Waits until `done` is told or `timeout` has passed on this clock; true
    // when the end came in time.
    virtual bool wait(JobDoneSignal& done, std::chrono::seconds timeout) = 0;
};

// The steady clock.
std::shared_ptr<WatchdogClock> real_watchdog_clock();

// The thread body: past the timeout it sets `timed_out` and, when `pid` is
// not 0, kills that process (kill_job_process).
void job_watchdog(WatchdogClock& clock, JobDoneSignal& done, std::chrono::seconds timeout,
                  std::atomic<bool>& timed_out, const std::atomic<std::int32_t>& pid);

}  // namespace quill::python_job
