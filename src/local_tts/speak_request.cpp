/*
 * Sets the decoding step limit for a speech request from its text length and picks the voice
 * description, falling back to a default when none is given.
 */
#include "local_tts/speak_request.hpp"

#include <algorithm>

#include "core/utf8.hpp"

namespace quill::local_tts {

std::uint32_t tts_step_budget(std::string_view text, std::optional<std::uint64_t> max_steps) {
    const std::uint64_t chars = utf8_char_count(text);
    // Clamping the count before multiplying keeps huge texts from overflowing. Five characters
    // give 5 * 9 + 48 = 93, which the next line raises to 128.
    std::uint64_t budget = std::min<std::uint64_t>(chars, k_max_tts_steps) * 9 + 48;
    budget = std::max<std::uint64_t>(std::min<std::uint64_t>(budget, k_max_tts_steps), 128);
    if (max_steps) {
        // A caller's limit can only lower the budget, and its own floor is 64, so max_steps of 10
        // yields 64, below the usual 128.
        const std::uint64_t cap = std::max<std::uint64_t>(std::min<std::uint64_t>(*max_steps, k_max_tts_steps), 64);
        budget = std::min(budget, cap);
    }
    return static_cast<std::uint32_t>(budget);
}

std::string description_of(const SpeakRequest& request) {
    return request.description ? *request.description : std::string(k_default_description);
}

}  // namespace quill::local_tts
