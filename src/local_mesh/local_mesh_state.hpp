// The on-device picture-to-3D network and its running job.
// Registered once at start and handed to every command that names it; it
// guards its own data.
#pragma once

namespace quill {

struct LocalMeshState {};

}  // namespace quill
