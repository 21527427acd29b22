// The token ids a text encoder reads: the prompt encoded with its special
// tokens, cut to the encoder's 77 positions (the end-of-text token may be
// cut off) and padded to 77 with the encoder's padding token.
//
// Thread-safe: the tokenizer is only read.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "ml/tokenizer.hpp"

namespace quill::local_image {

// The id of `pad_token` ("<|endoftext|>" when empty), added tokens
// included; 0 when the tokenizer does not know it.
std::uint32_t pad_token_id(const ml::Tokenizer& tokenizer, std::string_view pad_token);

// Cuts `ids` to `positions`, then pads it with `pad` up to `positions`.
std::vector<std::uint32_t> fit_token_ids(std::vector<std::uint32_t> ids, std::uint32_t pad, std::size_t positions);

// The 77 ids of `prompt` ("tokenize: " followed by the tokenizer's error).
Result<std::vector<std::uint32_t>> prompt_token_ids(const ml::Tokenizer& tokenizer, std::string_view pad_token,
                                                    std::string_view prompt);

}  // namespace quill::local_image
