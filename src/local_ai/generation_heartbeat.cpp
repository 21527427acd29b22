#include "generation_heartbeat.hpp"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <system_error>

#include "core/log.hpp"
#include "core/threads.hpp"
#include "local_ai/text_engine.hpp"

namespace quill::local_ai {

struct Heartbeat::State {
    std::mutex mutex;
    std::condition_variable wake;
    bool first_event_sent = false;     // guarded by mutex
    std::atomic<bool> loading{false};  // the generation holds the engine

    void end() {
        {
            std::lock_guard lock(mutex);
            first_event_sent = true;
        }
        wake.notify_all();
    }

    // Every `period` until the first event: when inference_ticks moved since
    // the last look, sends progress {"loading" or "queued", 0, 0} to `direct`.
    void run(std::chrono::milliseconds period, const GenEventSink& direct) {
        std::uint64_t seen = inference_ticks.load();
        std::unique_lock lock(mutex);
        while (!first_event_sent) {
            const auto deadline = std::chrono::steady_clock::now() + period;
            if (wake.wait_until(lock, deadline, [&] { return first_event_sent; })) return;
            const std::uint64_t now = inference_ticks.load();
            if (now == seen) continue;
            seen = now;
            // Sent under the lock, so it cannot overtake the generation's first event.
            direct(GenEvent{GenEvent::Progress{loading.load() ? "loading" : "queued", 0, 0}});
        }
    }
};

namespace {
constexpr std::string_view k_progress_target = "quill_mark_lib::local_ai::progress";
}  // namespace

Heartbeat::Heartbeat(std::chrono::milliseconds period, GenEventSink direct) : state_(std::make_shared<State>()) {
    try {
        spawn_named("local-ai-heartbeat", [state = state_, direct, period] { state->run(period, direct); }).detach();
    } catch (const std::system_error&) {
        log::warn(k_progress_target, "local-ai: heartbeat thread failed to start");
    }
    emit_ = [state = state_, direct = std::move(direct)](const GenEvent& event) {
        state->end();
        direct(event);
    };
}

Heartbeat::~Heartbeat() { state_->end(); }

void Heartbeat::set_loading() { state_->loading.store(true); }

}  // namespace quill::local_ai
