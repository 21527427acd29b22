/*
 * Accepts switching the cover off as a no-op and refuses switching it on, so the page never takes
 * visible content for hidden.
 */
#include "privacy_cover/privacy_cover_commands.hpp"

namespace quill::commands {

CommandResult privacy_cover_set(CommandCall& call) {
    auto enabled = call.arg<bool>("enabled");
    if (!enabled) return fail(std::move(enabled.error()));
    if (*enabled)
        return fail(std::string(privacy_cover::k_privacy_cover_unavailable) +
                    ": this desktop cannot cover the window; its content stays visible");
    return null_reply();
}

}  // namespace quill::commands
