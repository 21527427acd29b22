// Biometric check of the user. This desktop has no biometric prompt, so:
//   biometric_available      ()       -> {"available": false, "kind": "platform"}
//   biometric_authenticate   (reason) -> false: the user was not confirmed
// The reason is never shown or logged. Neither command fails once its
// arguments decode. Asynchronous commands.
#pragma once

#include <string_view>

#include "commands/command.hpp"

namespace quill::biometric {

struct BiometricStatus {
    bool available = false;
    std::string kind;
    static constexpr std::string_view json_name = "BiometricStatus";
    static constexpr auto json_fields = std::make_tuple(json::field("available", &BiometricStatus::available),
                                                        json::field("kind", &BiometricStatus::kind));
};

// The status on this platform.
BiometricStatus biometric_status();

}  // namespace quill::biometric

namespace quill::commands {

CommandResult biometric_available(CommandCall& call);
CommandResult biometric_authenticate(CommandCall& call);

}  // namespace quill::commands
