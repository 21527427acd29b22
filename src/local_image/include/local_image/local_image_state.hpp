// The picture engine's managed state: one lock over the loaded engine, held
// for the whole of a load plus a generation. Residency kind 1 ("image").
#pragma once

#include "local_image/image_engine.hpp"
#include "models/engine_slot.hpp"

namespace quill::local_image {

struct LocalImageState {
    models::EngineSlot<ImageEngine> slot;
};

}  // namespace quill::local_image
