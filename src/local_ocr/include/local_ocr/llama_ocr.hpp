// The llama.cpp vision OCR: a GGUF language model with a multimodal
// projector, run in the one text engine (residency kind 0) under the name
// "ocr/<id>/model.gguf", the projector attached to the loaded model and
// kept for the next picture.
//
// Thread-safe: every call holds the text engine for its whole run, through
// the engine's service, which sets busy and puts the text kind's resident
// bytes back to the engine's figure however the run ends.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "local_ai/text_engine_service.hpp"
#include "local_ocr/ocr_run_times.hpp"

namespace quill::local_ocr {

// "ocr/" + id + "/model.gguf": the text engine's name for the model.
std::string llama_ocr_model_name(std::string_view id);

// Reads the text of `picture` (a picture file's bytes) with the model in
// `folder` (model.gguf and mmproj.gguf), generating at most `budget` tokens.
// `times`, when given, gets what the run spent.
Result<std::string> recognize_llama_ocr(local_ai::TextEngineService& engine, std::string_view id,
                                        const std::filesystem::path& folder, std::span<const std::uint8_t> picture,
                                        std::string_view task, std::uint32_t budget, OcrRunTimes* times = nullptr);

// Unloads the text engine's model when it is an OCR model (any id).
void unload_llama_ocr(local_ai::TextEngineService& engine);
// Unloads the text engine's model when it is the OCR model `id`.
void unload_llama_ocr_model(local_ai::TextEngineService& engine, std::string_view id);

}  // namespace quill::local_ocr
