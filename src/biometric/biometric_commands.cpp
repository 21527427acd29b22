#include "biometric/biometric_commands.hpp"

namespace quill::biometric {

BiometricStatus biometric_status() { return BiometricStatus{false, "platform"}; }

}  // namespace quill::biometric

namespace quill::commands {

CommandResult biometric_available(CommandCall&) { return json_reply(json::encode(biometric::biometric_status())); }

CommandResult biometric_authenticate(CommandCall& call) {
    auto reason = call.arg<std::string>("reason");
    if (!reason) return fail(std::move(reason.error()));
    // No prompt exists to show the reason in; the user is not confirmed.
    return json_reply(false);
}

}  // namespace quill::commands
