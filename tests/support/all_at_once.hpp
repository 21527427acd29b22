// Runs calls on threads of their own that all begin together (each waits
// until every thread is ready), then waits for them all: the way to make
// calls that race meet in their narrow windows.
#pragma once

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

namespace quill::testing {

inline void run_all_at_once(const std::vector<std::function<void()>>& calls) {
    std::atomic<std::size_t> not_ready{calls.size()};
    std::vector<std::thread> threads;
    threads.reserve(calls.size());
    for (const auto& call : calls)
        threads.emplace_back([&not_ready, &call] {
            not_ready.fetch_sub(1);
            while (not_ready.load() > 0) std::this_thread::yield();
            call();
        });
    for (auto& t : threads) t.join();
}

}  // namespace quill::testing
