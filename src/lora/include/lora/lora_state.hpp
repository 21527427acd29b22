// The managed state of LoRA training: the training process's id (0 while
// none runs, which in this build is always) and its cancel flag.
//
// Thread-safe: atomics only.
#pragma once

#include <atomic>
#include <cstdint>

namespace quill::lora {

struct LoraTrainState {
    std::atomic<std::int32_t> pid{0};
    std::atomic<bool> cancel{false};
};

// Sets the cancel flag and kills the recorded process, if any.
void local_lora_train_cancel(LoraTrainState& state);

// Exit step: kills the recorded process (the flag is left alone).
void kill_lora_job_at_exit(LoraTrainState& state);

}  // namespace quill::lora
