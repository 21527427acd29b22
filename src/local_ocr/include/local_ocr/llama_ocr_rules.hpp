// The rules of the llama.cpp vision OCR that need no model: the picture
// cap, the prompt, the context size, the key-value estimate, the repeating
// tail that stops generation and the cut of a repeated ending.
//
// "Characters" below are Unicode scalar values of the text read as UTF-8
// with invalid sequences replaced by U+FFFD; white space is Unicode's
// White_Space property.
//
// Thread-safe: pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "local_ocr/transformer_input.hpp"

namespace quill::local_ocr {

// Pictures above this many pixels are scaled down before the projector.
inline constexpr std::uint64_t k_llama_max_pixels = 4'194'304;

// The size a picture is scaled to, or none when it stays as it is.
std::optional<PictureSize> cap_picture_size(std::uint32_t width, std::uint32_t height);

// The prompt: begin of sentence, placeholder 3, the media marker, the task's
// instruction, the user marker. Only the fixed instruction of a known task
// enters it, never text from the page, so it may be tokenized with special
// tokens parsed.
std::string llama_ocr_prompt(std::string_view marker, std::string_view task);

// budget + picture tokens + 16, or "picture too large" past 32 bits, or
// "this picture needs <n> tokens; the model holds <train>".
Result<std::uint32_t> llama_ocr_context_size(std::uint32_t budget, std::uint64_t picture_tokens,
                                             std::uint64_t n_ctx_train);

// n_ctx x kv bytes per token, or n_ctx x layers x 16,384 when the per-token
// figure is 0 (saturating).
std::uint64_t llama_ocr_kv_bytes(std::uint32_t n_ctx, std::uint64_t kv_bytes_per_token, std::uint32_t n_layers);

// Whether the output's last 8,000 characters end in 8 copies of a unit of 1
// to 256 characters that is not all white space.
bool tail_repeats(std::string_view output);

// The finished output: when it holds 2,000 characters or more and ends in
// 10 or more copies of a unit of at least 2 characters, all copies but one
// are dropped; then white space is trimmed at both ends.
std::string cut_repetition(std::string_view output);

// The number of characters of `text`.
std::size_t char_count(std::string_view text);

// White space trimmed at both ends.
std::string trim_text(std::string_view text);

}  // namespace quill::local_ocr
