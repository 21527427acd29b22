// The PaddleOCR-VL conversion's tensor names: for every tensor llama.cpp's
// `paddleocr` language model and the multimodal library's projector read,
// the name the published checkpoint (model.safetensors) stores it under.
// llama.cpp's own converter derives the same pairs from its tensor map.
//
// Thread-safe: pure functions.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "local_ocr/paddle_config.hpp"

namespace quill::local_ocr {

// llama.cpp's name -> the checkpoint's, for every layer of `config`.
std::map<std::string, std::string> paddle_text_tensor_names(const PaddleTextConfig& config);

// The projector's names and the checkpoint's, in the projector file's order.
std::vector<std::pair<std::string, std::string>> paddle_vision_tensor_names(const PaddleVisionConfig& config);

}  // namespace quill::local_ocr
