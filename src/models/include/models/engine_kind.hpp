// The kinds of on-device engine: the residency registry's key, the folder of
// each kind's models under `local-models` and the rule of their ids (see
// model_store.hpp).
//
// Plain values; thread-safe.
#pragma once

#include <cstdint>
#include <string_view>

namespace quill::models {

// One per kind of engine.
using EngineKind = std::uint8_t;
namespace engine_kind {
inline constexpr EngineKind text = 0;  // language models, the decision model, the llama.cpp OCR model
inline constexpr EngineKind image = 1;
inline constexpr EngineKind speech_to_text = 2;
inline constexpr EngineKind text_to_speech = 3;
inline constexpr EngineKind ocr = 4;
inline constexpr EngineKind mesh = 5;
inline constexpr EngineKind media = 6;  // every media program job
}  // namespace engine_kind

// The kind's folder under `local-models`: "image", "stt", "tts", "ocr",
// "mesh", "media"; empty for text models (they sit at its top) and for any
// other value.
std::string_view engine_subfolder(EngineKind kind);

}  // namespace quill::models
