// Private to the text engine service: the heartbeat of one local generation.
// Its thread "local-ai-heartbeat" tells a waiting page that the request is
// "queued" (another job holds the engine) or "loading" while any inference
// in the process makes progress, until the generation's first real event.
//
// Thread-safe. The heartbeat's thread holds shared state only, so it may
// outlive the Heartbeat (and whatever started it) by one period at most.
#pragma once

#include <chrono>
#include <memory>

#include "local_ai/generate.hpp"

namespace quill::local_ai {

class Heartbeat {
public:
    // Starts the thread, which sends its progress straight to `direct`; when
    // it cannot start, logs a warning (target quill_mark_lib::local_ai::progress)
    // and the generation goes on without it.
    Heartbeat(std::chrono::milliseconds period, GenEventSink direct);
    // Ends the thread: whatever the generation did, it sends nothing more.
    ~Heartbeat();
    Heartbeat(const Heartbeat&) = delete;
    Heartbeat& operator=(const Heartbeat&) = delete;

    // The generation holds the engine: later heartbeats say "loading".
    void set_loading();
    // The sink for the generation's own events: its first event ends the
    // heartbeat, which can never send after it.
    const GenEventSink& sink() const { return emit_; }

private:
    struct State;
    std::shared_ptr<State> state_;
    GenEventSink emit_;
};

}  // namespace quill::local_ai
