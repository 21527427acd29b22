// The asynchronous runtime: a multi-thread Boost.Asio executor for
// asynchronous commands and the local servers, a separate pool for work that
// blocks (files, model loading, inference, child processes), and timers.
//
// Tasks on the executor must not block; hand blocking work to
// spawn_blocking(). The blocking pool grows on demand and lets idle threads
// go after a while, so long jobs never starve short ones.
//
// Thread-safe. The global runtime lives until the process exits.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <future>
#include <memory>
#include <type_traits>

namespace boost::asio {
class io_context;
}

namespace quill {

class TimerHandle {
public:
    TimerHandle() = default;
    // Cancels the timer if it has not fired; safe to call more than once.
    void cancel();
    explicit operator bool() const { return static_cast<bool>(state_); }

private:
    friend class Runtime;
    struct State;
    std::shared_ptr<State> state_;
};

class Runtime {
public:
    struct Options {
        unsigned worker_threads = 0;        // 0: the number of cores (at least 2)
        unsigned max_blocking_threads = 512;
        std::chrono::seconds blocking_idle_timeout{10};
    };

    Runtime();
    explicit Runtime(Options options);
    ~Runtime();  // stops the executor and joins every thread
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // The process-wide runtime, started on first use.
    static Runtime& global();

    // The executor for asynchronous tasks and servers.
    boost::asio::io_context& io();

    // Runs `task` on a worker thread of the executor.
    void spawn(std::function<void()> task);

    // Runs `work` on the blocking pool.
    void spawn_blocking(std::function<void()> work);

    // Runs `f` on the blocking pool; the future carries its result (or the
    // exception it threw).
    template <class F>
    auto blocking(F f) -> std::future<std::invoke_result_t<F>> {
        using R = std::invoke_result_t<F>;
        auto task = std::make_shared<std::packaged_task<R()>>(std::move(f));
        auto future = task->get_future();
        spawn_blocking([task] { (*task)(); });
        return future;
    }

    // Calls `fn` on the executor after `delay`, unless cancelled first.
    TimerHandle run_after(std::chrono::milliseconds delay, std::function<void()> fn);

    // Stops accepting work, lets running work finish, joins all threads.
    void shutdown();

    std::size_t blocking_threads() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace quill
