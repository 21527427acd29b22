// The managed states of the areas that have no code yet. Each is registered
// once at start, like every state, and handed to every command that names
// it; it guards its own data. A state moves into its area's folder with the
// area's first code.
#pragma once

namespace quill {

// The on-device picture-to-3D network and its running job.
struct LocalMeshState {};

}  // namespace quill
