// The on-device picture-to-3D network's managed state: the engine slot (its
// lock is held by a run from the moment it takes the engine to its end) and
// the cancel flag that local_mesh_cancel sets and a run clears when it
// takes the lock.
#pragma once

#include <atomic>

#include "local_mesh/mesh_engine.hpp"
#include "models/engine_slot.hpp"

namespace quill::local_mesh {

struct LocalMeshState {
    models::EngineSlot<MeshEngine> slot;
    std::atomic<bool> cancel{false};
    // The network's widths and depths: the published model's; tests that
    // run a tiny checkpoint through the commands set smaller ones.
    MeshShape shape;
};

}  // namespace quill::local_mesh
