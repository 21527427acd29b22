// What the page asks of the text-to-speech engine: the request of
// local_tts_speak and the decoder's step budget.
//
// Thread-safe: pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/strict_json.hpp"

namespace quill::local_tts {

// The voice when a request names none.
inline constexpr std::string_view k_default_description =
    "A clear, natural voice reads calmly and clearly at a moderate pace.";

// The request object (or the array of its five values in this order); other
// keys are ignored and a null optional counts as absent.
struct SpeakRequest {
    std::string model;                         // the engine model id
    std::string text;                          // what to say
    std::optional<std::string> description;    // the voice, in words
    std::optional<std::uint64_t> max_steps;    // lowers the step budget, never below 64
    std::optional<std::uint64_t> seed;         // of the sampler; absent is 0
    static constexpr std::string_view json_name = "SpeakRequest";
    static constexpr bool json_array_form = true;
    static constexpr auto json_fields = std::make_tuple(
        json::field("model", &SpeakRequest::model), json::field("text", &SpeakRequest::text),
        json::field("description", &SpeakRequest::description), json::field("maxSteps", &SpeakRequest::max_steps),
        json::field("seed", &SpeakRequest::seed));
};

inline constexpr std::uint32_t k_max_tts_steps = 6000;

// 9 steps per character (Unicode scalar value) plus 48, at least 128 and at
// most 6,000; `max_steps` lowers that to max(min(max_steps, 6000), 64).
// Text that is not valid UTF-8 counts one character per byte that starts no
// sequence.
std::uint32_t tts_step_budget(std::string_view text, std::optional<std::uint64_t> max_steps);

// The description the encoder reads: the request's own (an empty one as it
// is), else the default sentence.
std::string description_of(const SpeakRequest& request);

}  // namespace quill::local_tts
