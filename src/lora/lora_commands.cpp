/*
 * Unpacks the arguments of the LoRA commands, passes them to the functions of the same purpose in
 * quill::lora and wraps the outcome as a reply. A missing or malformed argument ends a command
 * before that call.
 */
#include "lora/lora_commands.hpp"

#include "lora/lora_save.hpp"
#include "lora/lora_state.hpp"
#include "lora/lora_train.hpp"

namespace quill::commands {

CommandResult local_lora_train(CommandCall& call) {
    auto request = call.arg<lora::TrainRequest>("request");
    if (!request) return fail(std::move(request.error()));
    // The channel is only required to be present: nothing is sent on it, but a call without it
    // fails here.
    auto channel = call.channel("onEvent");
    if (!channel) return fail(std::move(channel.error()));
    return reply_from(lora::train_lora(*request));
}

CommandResult local_lora_train_supported(CommandCall&) { return json_reply(json::encode(quill::lora::local_lora_train_supported())); }

CommandResult local_lora_train_cancel(CommandCall& call) {
    quill::lora::local_lora_train_cancel(call.state<lora::LoraTrainState>());
    return null_reply();
}

CommandResult local_lora_save(CommandCall& call) {
    auto body = call.take_body("expected the LoRA's bytes");
    if (!body) return fail(std::move(body.error()));
    return reply_from(quill::lora::local_lora_save(call.app(), *body));
}

}  // namespace quill::commands
