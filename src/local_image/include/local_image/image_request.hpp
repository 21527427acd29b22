// The request of local_image_generate: a JSON object, or the array of its
// four values in this order. Unknown keys are ignored; a null optional
// counts as absent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "core/strict_json.hpp"

namespace quill::local_image {

struct GenerateImageRequest {
    std::string model;                   // the engine model id
    std::string prompt;
    std::optional<std::uint64_t> steps;  // absent: the family's default
    std::optional<std::uint64_t> seed;   // absent: 0
    static constexpr std::string_view json_name = "GenerateImageRequest";
    static constexpr bool json_array_form = true;
    static constexpr auto json_fields = std::make_tuple(
        json::field("model", &GenerateImageRequest::model), json::field("prompt", &GenerateImageRequest::prompt),
        json::field("steps", &GenerateImageRequest::steps), json::field("seed", &GenerateImageRequest::seed));
};

}  // namespace quill::local_image
