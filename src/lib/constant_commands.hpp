// Commands whose answer is fixed in this build.
#pragma once

#include "commands/command.hpp"

namespace quill::commands {

// Round trips through other programs are offered: always true.
CommandResult round_trip_available(CommandCall& call);
// The on-device 3D network is not offered: always false.
CommandResult local_mesh_supported(CommandCall& call);

}  // namespace quill::commands
