// The privacy cover over the window (hiding its content from screenshots
// and window switchers). This desktop cannot cover a window, so:
//   privacy_cover_set (app, enabled=true)  -> error "privacy-cover-unavailable: ..."
//   privacy_cover_set (app, enabled=false) -> null: no cover is shown
// The error begins with the fixed word "privacy-cover-unavailable" so the
// page can tell the user that the content stays visible. Nothing is changed
// or stored. Asynchronous command.
#pragma once

#include <string_view>

#include "commands/command.hpp"

namespace quill::privacy_cover {

inline constexpr std::string_view k_privacy_cover_unavailable = "privacy-cover-unavailable";

}  // namespace quill::privacy_cover

namespace quill::commands {

CommandResult privacy_cover_set(CommandCall& call);

}  // namespace quill::commands
