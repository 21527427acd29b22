// The page's LoRA commands (S: synchronous, A: on the blocking pool).
//
//   local_lora_train (A)            app; "request": TrainRequest; "onEvent" -> TrainResult (never: refused)
//   local_lora_train_supported (S)  -> TrainSupport
//   local_lora_train_cancel (S)     state LoraTrainState -> null
//   local_lora_save (A)             app; raw body -> TrainResult
#pragma once

#include "commands/command.hpp"

namespace quill::commands {

CommandResult local_lora_train(CommandCall& call);
CommandResult local_lora_train_supported(CommandCall& call);
CommandResult local_lora_train_cancel(CommandCall& call);
CommandResult local_lora_save(CommandCall& call);

}  // namespace quill::commands
