// The transformer OCR: PaddleOCR-VL from its published folder, converted in
// memory at load and run on llama.cpp with the multimodal library's vision
// encoder. The prompt's ids come from our tokenizer; the picture enters as
// the image chunk of the multimodal library, whose own resize must leave
// the already sized picture as it is.
//
// Not thread-safe: an OcrEngine is used by one job at a time (its slot's
// lock, local_ocr_state.hpp).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "local_ai/text_engine.hpp"
#include "local_ocr/ocr_run_times.hpp"
#include "local_ocr/paddle_config.hpp"
#include "ml/tokenizer.hpp"

struct mtmd_context;

namespace quill::local_ocr {

struct MtmdFree {
    void operator()(mtmd_context* context) const;
};

struct OcrEngine {
    std::string model_id;
    PaddleConfig config;
    std::unique_ptr<ml::Tokenizer> tokenizer;
    local_ai::LlamaModelPtr model;
    std::unique_ptr<mtmd_context, MtmdFree> vision;  // made for `model`; freed first
    OcrEngine() = default;
    OcrEngine(OcrEngine&&) noexcept = default;
    OcrEngine& operator=(OcrEngine&& other) noexcept {
        vision.reset();  // the vision context refers to the model it replaces
        model_id = std::move(other.model_id);
        config = other.config;
        tokenizer = std::move(other.tokenizer);
        model = std::move(other.model);
        vision = std::move(other.vision);
        return *this;
    }
    ~OcrEngine() { vision.reset(); }
};

// Loads the model in `folder` for `id`. The projector is written to a
// private temporary in `scratch` (made when missing) and removed once the
// multimodal library has read it. Errors: "read config.json: ", "parse
// config.json: ", "load tokenizer.json: ", "load weights: ", "build
// model: ".
Result<OcrEngine> load_ocr_engine(std::string_view id, const std::filesystem::path& folder,
                                  const std::filesystem::path& scratch);

// Reads the text of a picture file's bytes with at most `budget` new tokens.
// `times`, when given, gets what the run spent.
Result<std::string> recognize_ocr_engine(OcrEngine& engine, std::span<const std::uint8_t> picture,
                                         std::string_view task, std::uint32_t budget, OcrRunTimes* times = nullptr);

// Our tokenizer's ids of `text`, without special tokens ("tokenize: ").
Result<std::vector<std::int32_t>> tokenize_ocr_text(const OcrEngine& engine, std::string_view text);

}  // namespace quill::local_ocr
