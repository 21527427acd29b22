/*
 * Kills the training process whose id the shared state holds, if there is one.
 */
#include "lora/lora_state.hpp"

#include "job_process/job_registry.hpp"

namespace quill::lora {

void local_lora_train_cancel(LoraTrainState& state) {
    // Raised before the kill, so the flag is already set when the process ends.
    state.cancel.store(true);
    if (const auto pid = state.pid.load(); pid != 0) job_process::kill_job_process(pid);
}

void kill_lora_job_at_exit(LoraTrainState& state) {
    if (const auto pid = state.pid.load(); pid != 0) job_process::kill_job_process(pid);
}

}  // namespace quill::lora
