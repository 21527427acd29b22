// The speech-to-text engine's managed state: one lock over the loaded
// engine, held for the whole of a load plus a transcription.
#pragma once

#include "local_stt/stt_engine.hpp"
#include "models/engine_slot.hpp"

namespace quill::local_stt {

struct LocalSttState {
    models::EngineSlot<SttEngine> slot;
};

}  // namespace quill::local_stt
