// The text-to-speech engine's managed state: one lock over the loaded
// engine, held for the whole of a load plus a synthesis.
#pragma once

#include "local_tts/tts_engine.hpp"
#include "models/engine_slot.hpp"

namespace quill::local_tts {

struct LocalTtsState {
    models::EngineSlot<TtsEngine> slot;
};

}  // namespace quill::local_tts
