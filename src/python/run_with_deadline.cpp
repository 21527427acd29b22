#include "python/run_with_deadline.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/io_result.hpp"
#include "core/panic.hpp"
#include "core/private_files.hpp"
#include "job_process/child_process.hpp"
#include "job_process/job_registry.hpp"
#include "job_process/utf8_stream.hpp"

namespace quill::python {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto k_poll_interval = std::chrono::milliseconds(50);
constexpr std::size_t k_discard_chunk = 8192;

// The output drain: keeps the first bytes, reads on to the end so the child
// never blocks on a full pipe, and stops early when told to.
class Drain {
public:
    Drain(UniqueFd pipe, UniqueFd stop) : pipe_(std::move(pipe)), stop_(std::move(stop)) {}

    void run() {
        std::vector<char> buf(k_discard_chunk);
        pollfd fds[2] = {{pipe_.get(), POLLIN, 0}, {stop_.get(), POLLIN, 0}};
        for (;;) {
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                break;
            }
            if (fds[1].revents) break;
            if (!fds[0].revents) continue;
            const std::size_t room = kept_.size() < k_captured_output_bytes ? k_captured_output_bytes - kept_.size() : 0;
            const std::size_t want = room > 0 ? std::min(room, buf.size()) : buf.size();
            ssize_t n = ::read(pipe_.get(), buf.data(), want);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            if (room > 0) kept_.append(buf.data(), static_cast<std::size_t>(n));
        }
        pipe_.reset();
        std::lock_guard lock(mutex_);
        done_ = true;
        cv_.notify_all();
    }

    // True when the drain reached the end of the output before `until`.
    bool wait_done(Clock::time_point until) {
        std::unique_lock lock(mutex_);
        return cv_.wait_until(lock, until, [&] { return done_; });
    }

    std::string take() { return std::move(kept_); }

private:
    UniqueFd pipe_;
    UniqueFd stop_;
    std::string kept_;  // written by run() only, read after the join
    std::mutex mutex_;
    std::condition_variable cv_;
    bool done_ = false;  // guarded by mutex_
};

// Stops the drain (if still running) and joins it.
void stop_and_join(std::thread& thread, int stop_fd) {
    const std::uint64_t one = 1;
    (void)!::write(stop_fd, &one, sizeof one);
    if (thread.joinable()) thread.join();
}

}  // namespace

RunOutcome run_with_deadline(const ShortCommand& command, std::chrono::milliseconds deadline) {
    const auto start = Clock::now();
    const auto until = start + deadline;

    UniqueFd stop(::eventfd(0, EFD_CLOEXEC));
    if (!stop) return RunFailed{errno_text()};
    UniqueFd stop_for_drain(::dup(stop.get()));
    if (!stop_for_drain) return RunFailed{errno_text()};

    job_process::SpawnOptions options;
    options.program = command.program;
    options.args = command.args;
    options.work_dir = command.work_dir;
    options.stdin_mode = job_process::Stdio::null;
    options.stdout_mode = job_process::Stdio::pipe;
    options.stderr_mode = job_process::Stdio::null;
    options.new_process_group = true;
    auto spawned = job_process::spawn_process(options);
    if (!spawned) return RunFailed{io_error_text(spawned.error())};
    job_process::ChildProcess child = std::move(*spawned);

    Drain drain(std::move(child.stdout_pipe()), std::move(stop_for_drain));
    std::thread drain_thread([&drain] {
        try {
            drain.run();
        } catch (...) {
            report_current_exception();
        }
    });
    // However this ends, the drain is stopped and joined before `drain` goes.
    struct JoinDrain {
        std::thread& thread;
        int stop_fd;
        ~JoinDrain() { stop_and_join(thread, stop_fd); }
    } join_drain{drain_thread, stop.get()};

    for (;;) {
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(child.pid()), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
            if (errno == EINTR) continue;
            std::string error = errno_text();
            job_process::kill_process_group(child.pid());
            return RunFailed{std::move(error)};
        }
        if (info.si_pid != 0) {
            // Exited (not yet reaped, so its group id is still ours). A child
            // of it may still hold the pipe: wait for the end of the output
            // only until the deadline, then end the group.
            if (!drain.wait_done(until)) job_process::kill_process_group(child.pid());
            stop_and_join(drain_thread, stop.get());
            (void)child.wait();
            return RunFinished{decode_utf8_lossy(drain.take())};
        }
        if (Clock::now() - start > deadline) {
            job_process::kill_process_group(child.pid());
            (void)child.wait();
            stop_and_join(drain_thread, stop.get());
            return RunTimedOut{};
        }
        std::this_thread::sleep_for(k_poll_interval);
    }
}

}  // namespace quill::python
