// Parking streaming-scheme requests: our single expiry timer against one
// sleeping thread per parked request (the waiting-thread scheme), side by
// side in one run. Each round parks N requests, then answers them all the
// way the page's stream_reply does. Prints the cost per request and the
// threads alive while the requests wait.
//
//   stream_park_bench [requests] [rounds]     (defaults 2000 and 5)
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include "stream_protocol/stream_response.hpp"
#include "stream_protocol/stream_state.hpp"
#include "report.hpp"

using namespace quill;
using namespace quill::stream_protocol;

namespace {

// Both schemes get the same limit. A round that parks and answers within 1.5 s sees no expiry in
// the thread-per-request table.
constexpr std::chrono::milliseconds k_timeout{1500};

// Counts answers and ignores their content, so a 504 counts like a 206. It keeps a reference, so
// the counter must outlive each parked responder.
class CountingResponder : public StreamResponder {
public:
    explicit CountingResponder(std::atomic<int>& answered) : answered_(answered) {}
    void respond(StreamResponse) override { answered_.fetch_add(1, std::memory_order_relaxed); }

private:
    std::atomic<int>& answered_;
};

// Reads the kernel's count for this process from Linux's /proc. "Threads:" is 8 characters long,
// so parsing starts just past it and atoi skips the blank. Gives -1 when no such line can be read.
int threads_now() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("Threads:", 0) == 0) return std::atoi(line.c_str() + 8);
    return -1;
}

// The waiting-thread scheme: a table and one detached sleeper per request.
struct ThreadPerRequest {
    std::mutex mutex;
    // Whoever removes an entry under the mutex answers it, so a reply and an expiry can't both
    // answer one id.
    std::unordered_map<std::uint64_t, StreamResponderPtr> pending;
    std::atomic<std::uint64_t> next{0};
    // Threads that may still use this object. It must be back to zero before the object is
    // destroyed.
    std::atomic<int> sleepers{0};

    std::uint64_t park(StreamResponderPtr r) {
        const auto id = next.fetch_add(1);
        {
            std::lock_guard lock(mutex);
            pending.emplace(id, std::move(r));
        }
        // Counted before the thread starts, so a wait for zero can't slip through while a sleeper
        // is still starting.
        sleepers.fetch_add(1);
        std::thread([this, id] {
            std::this_thread::sleep_for(k_timeout);
            {
                std::lock_guard lock(mutex);
                // An id already taken is absent here, and the sleeper just ends; answering early
                // doesn't shorten its sleep.
                if (auto it = pending.find(id); it != pending.end()) {
                    it->second->respond(stream_status_response(504, "quill://localhost"));
                    pending.erase(it);
                }
            }
            sleepers.fetch_sub(1);
        }).detach();
        return id;
    }
    // Hands ownership to the caller, who responds outside the lock; null means the sleeper has
    // already answered.
    StreamResponderPtr take(std::uint64_t id) {
        std::lock_guard lock(mutex);
        auto it = pending.find(id);
        if (it == pending.end()) return nullptr;
        auto r = std::move(it->second);
        pending.erase(it);
        return r;
    }
};

struct Figures {
    // Larger than any real cost, so the first round's figure replaces it.
    double us_per_request = 1e300;
    int threads_parked = 0;
};

// Works on any table with park and take. Across rounds it keeps the lowest cost and the highest
// thread count.
template <class Table>
void round(Table& table, int n, Figures& best) {
    std::atomic<int> answered{0};
    std::vector<std::uint64_t> ids;
    ids.reserve(n);
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < n; ++i) ids.push_back(table.park(std::make_unique<CountingResponder>(answered)));
    // Read while the requests are still parked. The read falls inside the timed span for both
    // tables.
    const int threads = threads_now();
    for (auto id : ids)
        if (auto r = table.take(id)) r->respond(*page_answer_response({"206", "video/mp4", std::nullopt}, Bytes(64), "quill://localhost"));
    // Parking and answering together, shared over the requests: 10 ms for 2000 requests gives 5
    // us.
    const double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() / n;
    if (answered.load() != n) std::fprintf(stderr, "stream_park_bench: %d of %d answered\n", answered.load(), n);
    best.us_per_request = std::min(best.us_per_request, us);
    best.threads_parked = std::max(best.threads_parked, threads);
}

}  // namespace

int main(int argc, char** argv) {
    const int n = argc > 1 ? std::atoi(argv[1]) : 2000;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
    // Taken before either table exists and subtracted below, so threads already running aren't
    // counted.
    const int base_threads = threads_now();
    stream_protocol::StreamState ours(stream_protocol::StreamOptions{"quill://localhost", k_timeout});
    ThreadPerRequest baseline;
    Figures one_timer, per_thread;
    // Ours first: the baseline's sleepers outlive its rounds.
    for (int r = 0; r < rounds; ++r) round(ours, n, one_timer);
    // Each round waits out its sleepers, about the full timeout. Otherwise they would add to the
    // next round's thread count, and could outlive the table they point to.
    for (int r = 0; r < rounds; ++r) {
        round(baseline, n, per_thread);
        while (baseline.sleepers.load() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::printf("stream park requests: %d\n", n);
    std::printf("stream park rounds: %d\n", rounds);
    std::printf("stream park+answer (one timer): %.2f us\n", one_timer.us_per_request);
    std::printf("stream park+answer (thread per request): %.2f us\n", per_thread.us_per_request);
    std::printf("stream threads while parked (one timer): %d threads\n", one_timer.threads_parked - base_threads);
    std::printf("stream threads while parked (thread per request): %d threads\n", per_thread.threads_parked - base_threads);
    // Baseline over ours: 2 us against 20 us prints 10.00.
    quill::bench::print_time_ratio("stream park, one timer vs a thread per request", one_timer.us_per_request,
                                   per_thread.us_per_request, "us");
    return 0;
}
