// What the page asks of the OCR engines: the request of local_ocr_recognize,
// the instruction each engine gives its model for a task, and the token
// budget.
//
// Thread-safe: pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/strict_json.hpp"

namespace quill::local_ocr {

// The request object (or the array of its four values in this order); other
// keys are ignored.
struct RecognizeRequest {
    std::string model;                      // the OCR model id
    std::string image;                      // the picture file in standard base64
    std::optional<std::string> task;        // "table", "formula", "chart"; anything else reads text
    std::optional<std::uint64_t> max_length;  // tokens to generate at most
    static constexpr std::string_view json_name = "RecognizeRequest";
    static constexpr bool json_array_form = true;
    static constexpr auto json_fields =
        std::make_tuple(json::field("model", &RecognizeRequest::model), json::field("image", &RecognizeRequest::image),
                        json::field("task", &RecognizeRequest::task),
                        json::field("maxLength", &RecognizeRequest::max_length));
};

enum class OcrEngineKind { llama, transformer };

// The task of a request: absent means "ocr".
std::string_view task_of(const RecognizeRequest& request);

// The instruction an engine's prompt carries for `task` (compared exactly;
// anything but "table", "formula" and "chart" reads plain text).
std::string_view task_instruction(OcrEngineKind engine, std::string_view task);

// maxLength clamped to 16..4096; absent: 2,048 for the llama.cpp engine,
// 1,024 for the transformer engine.
std::uint32_t token_budget(std::optional<std::uint64_t> max_length, OcrEngineKind engine);

}  // namespace quill::local_ocr
