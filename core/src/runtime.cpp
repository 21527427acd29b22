/*
 * Runs tasks on two sets of threads: a fixed group that drives the io_context for short tasks and
 * timers, and a group that grows on demand for work that blocks. Exceptions leaving a task are
 * reported through the panic hook and the thread carries on. Stopping drops io tasks that have not
 * started, but finishes the blocking work already queued. The global runtime takes its options
 * once, at first use.
 */
#include "core/runtime.hpp"
#include "core/runtime_setup.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "core/panic.hpp"

namespace quill {
namespace asio = boost::asio;

// The mutex is needed because a steady_timer may not be used from several threads at once, and
// cancel() can come from any of them.
struct TimerHandle::State {
    explicit State(asio::io_context& io) : timer(io) {}
    asio::steady_timer timer;
    std::mutex mutex;
};

// An empty handle is ignored. Cancelling is too late once the timer has expired and its handler is
// queued; that handler still runs.
void TimerHandle::cancel() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->timer.cancel();
}

namespace {

// Runs a unit of work so that an escaping exception is reported through the
// panic hook and ends only this unit, never the thread that ran it.
void run_guarded(const std::function<void()>& fn) {
    try {
        fn();
    } catch (...) {
        report_current_exception();
    }
}

}  // namespace

struct Runtime::Impl {
    explicit Impl(Options o) : options(o), work(asio::make_work_guard(io)) {
        unsigned n = options.worker_threads;
        // hardware_concurrency() may return 0 when unknown, so at least two workers are started.
        if (n == 0) n = std::max(2u, std::thread::hardware_concurrency());
        workers.reserve(n);
        // Started in the constructor's body, when all members exist, since the threads use them at
        // once.
        for (unsigned i = 0; i < n; ++i)
            workers.emplace_back([this] {
                // An exception out of run() does not stop the io_context, so run() can simply be
                // called again. It returns normally once stopped.
                for (;;) {
                    try {
                        io.run();
                        return;
                    } catch (...) {
                        report_current_exception();
                    }
                }
            });
    }

    ~Impl() { stop(); }

    // Must not run on one of the runtime's own threads: a worker would join itself, and a blocking
    // thread would wait for its own end. A second call returns at once, even if the first is still
    // waiting.
    void stop() {
        {
            std::lock_guard lock(blocking_mutex);
            if (stopped) return;
            stopped = true;
        }
        blocking_cv.notify_all();
        work.reset();
        io.stop();
        for (auto& t : workers)
            if (t.joinable()) t.join();
        std::unique_lock lock(blocking_mutex);
        // Blocking threads are detached and cannot be joined, so their count is awaited instead;
        // they use this object until it reaches 0.
        blocking_done.wait(lock, [this] { return live_blocking == 0; });
    }

    void spawn_blocking(std::function<void()> fn) {
        std::unique_lock lock(blocking_mutex);
        // Work handed over after the stop is dropped without notice.
        if (stopped) return;
        queue.push_back(std::move(fn));
        // Idle threads are compared with the whole queue, because a woken one still counts as idle
        // until it has the lock. With 1 idle and 2 queued, one item may be left over, so a new
        // thread is considered.
        if (idle_blocking >= queue.size()) {
            blocking_cv.notify_one();
            return;
        }
        if (live_blocking >= options.max_blocking_threads) return;  // a busy thread will take it
        // Counted before the thread exists, so a stop() in between still waits for it.
        ++live_blocking;
        lock.unlock();
        std::thread([this] { blocking_loop(); }).detach();
    }

    void blocking_loop() {
        std::unique_lock lock(blocking_mutex);
        for (;;) {
            // The queue is checked before `stopped`, so queued work is finished before the thread
            // leaves.
            if (!queue.empty()) {
                auto fn = std::move(queue.front());
                queue.pop_front();
                lock.unlock();
                run_guarded(fn);
                lock.lock();
                continue;
            }
            if (stopped) break;
            ++idle_blocking;
            bool woke = blocking_cv.wait_for(lock, options.blocking_idle_timeout,
                                             [this] { return !queue.empty() || stopped; });
            --idle_blocking;
            if (!woke) break;  // idle too long
        }
        --live_blocking;
        // Notified with the lock still held, so stop() cannot return and let this object go while
        // the condition variable is in use.
        if (live_blocking == 0) blocking_done.notify_all();
    }

    Options options;
    // Declared before `work` and `workers`, which need it: members are built in this order and
    // destroyed in reverse.
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work;
    std::vector<std::thread> workers;

    mutable std::mutex blocking_mutex;
    std::condition_variable blocking_cv;
    std::condition_variable blocking_done;
    std::deque<std::function<void()>> queue;  // guarded by blocking_mutex
    unsigned live_blocking = 0;               // guarded by blocking_mutex
    unsigned idle_blocking = 0;               // guarded by blocking_mutex
    bool stopped = false;                     // guarded by blocking_mutex
};

Runtime::Runtime() : Runtime(Options{}) {}
Runtime::Runtime(Options options) : impl_(std::make_unique<Impl>(options)) {}
Runtime::~Runtime() = default;

namespace {

struct GlobalOptions {
    std::mutex mutex;
    Runtime::Options options;  // guarded by mutex
    bool started = false;      // guarded by mutex
};

GlobalOptions& global_options() {
    static GlobalOptions* g = new GlobalOptions();  // never destroyed, as the runtime
    return *g;
}

}  // namespace

Runtime& Runtime::global() {
    // Never destroyed: tasks may still run while static destructors do.
    static Runtime* runtime = [] {
        auto& g = global_options();
        std::lock_guard lock(g.mutex);
        // Set under the same lock that covers reading the options, so set_global_runtime_options()
        // returns true only for options that will be used.
        g.started = true;
        return new Runtime(g.options);
    }();
    return *runtime;
}

bool set_global_runtime_options(Runtime::Options options) {
    auto& g = global_options();
    std::lock_guard lock(g.mutex);
    if (g.started) return false;
    g.options = options;
    return true;
}

asio::io_context& Runtime::io() { return impl_->io; }

void Runtime::spawn(std::function<void()> task) {
    asio::post(impl_->io, [task = std::move(task)] { run_guarded(task); });
}

void Runtime::spawn_blocking(std::function<void()> work) { impl_->spawn_blocking(std::move(work)); }

TimerHandle Runtime::run_after(std::chrono::milliseconds delay, std::function<void()> fn) {
    TimerHandle handle;
    handle.state_ = std::make_shared<TimerHandle::State>(impl_->io);
    // Held while the timer is armed, since a short delay could otherwise have the handler run on a
    // worker meanwhile.
    std::lock_guard lock(handle.state_->mutex);
    handle.state_->timer.expires_after(delay);
    // The handler keeps its own share of the state, so the timer lives on if the handle is
    // dropped. A cancelled wait arrives with an error, and `fn` is skipped.
    handle.state_->timer.async_wait([state = handle.state_, fn = std::move(fn)](const boost::system::error_code& ec) {
        if (!ec) run_guarded(fn);
    });
    return handle;
}

void Runtime::shutdown() { impl_->stop(); }

// Idle threads that have not yet timed out are counted too.
std::size_t Runtime::blocking_threads() const {
    std::lock_guard lock(impl_->blocking_mutex);
    return impl_->live_blocking;
}

}  // namespace quill
