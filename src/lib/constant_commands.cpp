/*
 * Answers two commands with a constant JSON boolean, without reading the call.
 */
#include "constant_commands.hpp"

namespace quill::commands {

CommandResult round_trip_available(CommandCall&) { return json_reply(Json(true)); }

CommandResult local_mesh_supported(CommandCall&) { return json_reply(Json(false)); }

}  // namespace quill::commands
