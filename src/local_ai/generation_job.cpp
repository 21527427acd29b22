/*
 * Runs one text generation on a detached thread, while a second detached thread reports progress
 * until the generation's first event. The generation thread takes the engine lock, runs
 * generate_text, turns a failure into an error event and removes its cancel entry. Both threads
 * share a HeartbeatState, whose flag, set under the mutex, ends the heartbeat for good.
 */
#include "local_ai/generation_job.hpp"

#include <exception>
#include <system_error>
#include <thread>

#include "core/log.hpp"
#include "core/threads.hpp"
#include "local_ai/residency.hpp"

namespace quill {
namespace {

constexpr std::string_view k_progress_target = "quill_mark_lib::local_ai::progress";
// Read once as each generation starts, so a change leaves running heartbeats alone.
std::atomic<std::int64_t> g_heartbeat_ms{5000};

}  // namespace

void send_gen_event(shell::Channel& channel, const GenEvent& event) { (void)channel.send(event.to_json()); }

GenEventSink channel_sink(shell::ChannelPtr channel) {
    return [channel = std::move(channel)](const GenEvent& event) { send_gen_event(*channel, event); };
}

void set_heartbeat_period(std::chrono::milliseconds period) { g_heartbeat_ms.store(period.count()); }

void heartbeat_loop(std::chrono::milliseconds period, const GenEventSink& direct,
                    const std::shared_ptr<HeartbeatState>& state) {
    std::uint64_t seen = inference_ticks.load();
    std::unique_lock lock(state->mutex);
    while (!state->first_event_sent) {
        const auto deadline = std::chrono::steady_clock::now() + period;
        if (state->wake.wait_until(lock, deadline, [&] { return state->first_event_sent; })) return;
        const std::uint64_t now = inference_ticks.load();
        // No inference ran in this period, so nothing is sent: with seen at 7, a count still 7 is
        // skipped, while 9 sends one event and becomes the new seen.
        if (now == seen) continue;
        seen = now;
        // Sent under the lock, so it cannot overtake the generation's first event.
        direct(GenEvent{GenEvent::Progress{state->loading.load() ? "loading" : "queued", 0, 0}});
    }
}

void run_generation_thread(GenerationJob job) {
    auto heartbeat = std::make_shared<HeartbeatState>();
    // Whatever happens below, the heartbeat ends with this thread.
    struct EndHeartbeat {
        std::shared_ptr<HeartbeatState> state;
        ~EndHeartbeat() {
            {
                std::lock_guard lock(state->mutex);
                state->first_event_sent = true;
            }
            state->wake.notify_all();
        }
    } end_heartbeat{heartbeat};

    try {
        const std::chrono::milliseconds period(g_heartbeat_ms.load());
        // The thread gets its own copies of the state and the sink, since it may still be waking
        // when this function returns.
        spawn_named("local-ai-heartbeat", [heartbeat, direct = job.sink, period] {
            heartbeat_loop(period, direct, heartbeat);
        }).detach();
    } catch (const std::system_error&) {
        log::warn(k_progress_target, "local-ai: heartbeat thread failed to start");
    }
    // The flag is set before the event goes out, and taking the mutex waits for a heartbeat that
    // is being sent.
    const GenEventSink emit = [heartbeat, direct = job.sink](const GenEvent& event) {
        {
            std::lock_guard lock(heartbeat->mutex);
            heartbeat->first_event_sent = true;
        }
        heartbeat->wake.notify_all();
        direct(event);
    };
    auto remove_cancel = [&] {
        if (auto cancels = job.cancels->lock("cancel registry")) (*cancels)->erase(job.id);
    };

    // Held until the function returns, so the residency update and any error event come before the
    // next job gets the engine.
    auto engine = job.engine->lock("inference engine lock");
    if (!engine) {
        emit(GenEvent{GenEvent::Error{engine.error()}});
        remove_cancel();
        return;
    }
    heartbeat->loading.store(true);
    job.busy->store(true);
    Status outcome;
    try {
        outcome = generate_text(**engine, job.model_file, job.path, job.request, *job.cancel, emit, job.engine);
    } catch (const std::exception& e) {
        // A fault of the library (out of memory, most likely): the generation
        // still ends with its one error event, and the engine stays usable.
        outcome = fail(std::string("generation failed: ") + e.what());
    }
    job.busy->store(false);
    // generate_text may have counted this context's cache too; this restores the engine's own
    // figure, unless no model is loaded.
    if ((*engine)->model) set_resident_bytes(engine_kind::text, (*engine)->resident_bytes);
    touch_resident(engine_kind::text);
    // generate_text sends the Done event itself but only returns its failures.
    if (!outcome) emit(GenEvent{GenEvent::Error{outcome.error()}});
    remove_cancel();
}

Status start_generation_thread(GenerationJob job) {
    const std::string name = "local-ai-gen-" + std::to_string(job.id);
    try {
        spawn_named(name, [job = std::move(job)]() mutable { run_generation_thread(std::move(job)); }).detach();
    } catch (const std::system_error& e) {
        // The generation never ran, so the caller learns of it from this status and no event is
        // sent.
        return fail(std::string("failed to spawn generation thread: ") + e.what());
    }
    return {};
}

}  // namespace quill
