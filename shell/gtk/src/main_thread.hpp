// Work for the main thread (the GTK loop's). post() runs the task at once
// when called on the main thread, else queues it on the loop; queued tasks
// run in the order they were posted. call() waits for the result.
//
// Thread-safe.
#pragma once

#include <functional>
#include <future>
#include <thread>
#include <type_traits>

namespace shell::gtk {

class MainThread {
public:
    MainThread() : id_(std::this_thread::get_id()) {}
    bool is_current() const { return std::this_thread::get_id() == id_; }

    void post(std::function<void()> task) const;
    // Always queues, even on the main thread.
    static void queue(std::function<void()> task);

    template <class F>
    auto call(F f) const -> std::invoke_result_t<F> {
        if (is_current()) return f();
        using R = std::invoke_result_t<F>;
        auto task = std::make_shared<std::packaged_task<R()>>(std::move(f));
        auto future = task->get_future();
        queue([task] { (*task)(); });
        return future.get();
    }

private:
    std::thread::id id_;
};

}  // namespace shell::gtk
