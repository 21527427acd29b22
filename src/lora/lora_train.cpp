/*
 * Checks a training request one field at a time, ends in a refusal even when all of them pass, and
 * reports the computer's memory. The first failed check decides the message. check_lora_target
 * also guards the LoRA save, so changing its rules changes which files can be saved.
 */
#include "lora/lora_train.hpp"

#include <utf8proc.h>

#include "core/utf8.hpp"
#include "job_process/utf8_stream.hpp"
#include "models/model_store.hpp"
#include "models/residency.hpp"
#include "local_media/media_models.hpp"

namespace quill::lora {

namespace {

// Letter-like and other numbers count too, such as a Roman numeral sign or a superscript two.
// Combining marks do not, so an "e" followed by a separate accent is refused while the single
// character "é" passes.
bool is_letter_or_digit(utf8proc_int32_t c) {
    switch (utf8proc_category(c)) {
        case UTF8PROC_CATEGORY_LU:
        case UTF8PROC_CATEGORY_LL:
        case UTF8PROC_CATEGORY_LT:
        case UTF8PROC_CATEGORY_LM:
        case UTF8PROC_CATEGORY_LO:
        case UTF8PROC_CATEGORY_ND:
        case UTF8PROC_CATEGORY_NL:
        case UTF8PROC_CATEGORY_NO:
            return true;
        default:
            return false;
    }
}

}  // namespace

Status check_lora_target(std::string_view lora_id, std::string_view file) {
    if (!local_media::is_custom_model_id(lora_id)) return fail("a trained LoRA must be a custom model");
    if (auto valid = local_media::validate_media_model_id(lora_id); !valid) return valid;
    if (auto valid = models::validate_model_file_name(file); !valid) return fail(std::move(valid.error()));
    if (!file.ends_with(".safetensors")) return fail("a trained LoRA is a .safetensors file");
    return {};
}

bool is_trigger_word(std::string_view trigger) {
    const std::string_view word = trim_unicode_white_space(trigger);
    const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(word.data());
    utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(word.size());
    std::size_t count = 0;
    while (left > 0) {
        utf8proc_int32_t c = 0;
        const auto n = utf8proc_iterate(p, left, &c);
        // utf8proc_iterate returns a negative code for invalid UTF-8, which refuses the word;
        // otherwise n is the number of bytes to step over.
        if (n <= 0) return false;
        // A hyphen or underscore needs a character before it: "my-cat" passes, "-cat" fails. A
        // space inside fails as well, which keeps it to one word.
        const bool ok = is_letter_or_digit(c) || (count > 0 && (c == '-' || c == '_'));
        // Counts code points, not bytes: forty "é" take 80 bytes and pass, a forty-first fails.
        if (!ok || ++count > 40) return false;
        p += n;
        left -= n;
    }
    // Text that is empty after trimming never enters the loop and is refused here.
    return count > 0;
}

Result<TrainResult> train_lora(const TrainRequest& request) {
    if (auto target = check_lora_target(request.lora_id, request.file); !target) return fail(std::move(target.error()));
    if (!is_trigger_word(request.trigger)) return fail("the trigger word must be one word (letters, digits, _ or -)");
    if (request.pictures.size() < 4 || request.pictures.size() > 50) return fail("train on 4 to 50 pictures");
    if (request.steps < 100 || request.steps > 3'000) return fail("steps must be 100 to 3000");
    if (request.rank != 8 && request.rank != 16 && request.rank != 32) return fail("rank must be 8, 16 or 32");
    return fail(std::string(k_training_not_built));
}

// The shift divides by 2^30 and rounds down: 17179869184 bytes give 16, one byte less gives 15.
std::uint64_t total_memory_gib() { return models::system_memory().total_bytes >> 30; }

TrainSupport local_lora_train_supported() { return {false, total_memory_gib()}; }

}  // namespace quill::lora
