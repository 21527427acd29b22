// PaddleOCR-VL from its published folder (config.json, tokenizer.json,
// model.safetensors) onto llama.cpp at load time, without a converted copy
// on disk: the language model is built in memory as llama.cpp's `paddleocr`
// architecture with its tensors copied from the weights' mapping (BF16
// matrices stay BF16, norms become F32), and the vision encoder is written
// as a `paddleocr` projector GGUF for the multimodal library.
//
// Thread-safe: no shared state.
#pragma once

#include <filesystem>
#include <string_view>

#include "core/result.hpp"
#include "local_ai/text_engine.hpp"
#include "local_ocr/paddle_config.hpp"
#include "ml/safetensors.hpp"

namespace quill::local_ocr {

// The language model. `tokenizer_json` is tokenizer.json's text: its
// vocabulary becomes llama.cpp's, its special added tokens control tokens.
// Errors name the missing tensor or llama.cpp's refusal.
Result<local_ai::LlamaModelPtr> build_paddle_language_model(const PaddleConfig& config, std::string_view tokenizer_json,
                                                  const ml::SafetensorsFile& weights);

// Writes the vision encoder and its merger as a projector GGUF: image mean
// and std 0.5 and the pixel bounds 147,384 to 2,822,400. To `path`, whole
// or not at all (a temporary beside it, mode 0600, synced and renamed over
// it), or from the current offset of the open descriptor `fd`, which stays
// open. The weights are read with pread, so a file cut short since it was
// opened fails the write. Errors: "cannot write the projector: " and the
// system's text, the tensor that is missing, or "<tensor>: the file is
// shorter than when it was opened".
Status write_paddle_projector(const PaddleConfig& config, const ml::SafetensorsFile& weights,
                              const std::filesystem::path& path);
Status write_paddle_projector(const PaddleConfig& config, const ml::SafetensorsFile& weights, int fd);

}  // namespace quill::local_ocr
