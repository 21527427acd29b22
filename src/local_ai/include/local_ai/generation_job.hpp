// A local generation as a job of its own: the thread "local-ai-gen-<id>"
// that waits for the text engine and runs generate_text, and its
// "local-ai-heartbeat" thread, which tells a waiting page that the request
// is "queued" (another job holds the engine) or "loading" while any
// inference in the process makes progress, until the first real event.
//
// Thread-safe. The job holds shared handles only, so it may outlive the
// command (and the test) that started it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "core/result.hpp"
#include "local_ai/generate.hpp"
#include "local_ai/local_ai_state.hpp"
#include "shell/channel.hpp"

namespace quill {

// Writes the event as JSON to the page's channel; a failed send is ignored.
void send_gen_event(shell::Channel& channel, const GenEvent& event);
// A sink over send_gen_event.
GenEventSink channel_sink(shell::ChannelPtr channel);

struct GenerationJob {
    TextEngineHandle engine;
    std::shared_ptr<std::atomic<bool>> busy;
    std::shared_ptr<CancelRegistry> cancels;
    CancelFlag cancel;  // the flag registered under `id` in `cancels`
    std::string model_file;
    std::filesystem::path path;
    GenerateRequest request;
    GenEventSink sink;
    std::uint32_t id = 0;
};

// Starts run_generation_thread on the thread "local-ai-gen-<id>", not
// joined. Fails with "failed to spawn generation thread: <error>".
Status start_generation_thread(GenerationJob job);

// Waits for the engine (the heartbeat reports "queued"), sets busy, runs
// generate_text with the residency handle, clears busy, restores the
// engine's load-time resident bytes, sends an error event when the
// generation failed, and removes its cancel entry.
void run_generation_thread(GenerationJob job);

struct HeartbeatState {
    std::mutex mutex;
    std::condition_variable wake;
    bool first_event_sent = false;    // guarded by mutex
    std::atomic<bool> loading{false};  // the generation holds the engine
};

// Every `period` until the first event: when inference_ticks moved since the
// last look, sends progress {"loading" or "queued", 0, 0} through `direct`.
void heartbeat_loop(std::chrono::milliseconds period, const GenEventSink& direct,
                    const std::shared_ptr<HeartbeatState>& state);

// The heartbeat's period (5 s). Test seam.
void set_heartbeat_period(std::chrono::milliseconds period);

}  // namespace quill
