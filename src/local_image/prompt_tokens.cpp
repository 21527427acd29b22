/*
 * Turns a prompt into a token id list of fixed length, padded with the id of the family's pad
 * token.
 */
#include "local_image/prompt_tokens.hpp"

#include "local_image/image_family.hpp"

namespace quill::local_image {

std::uint32_t pad_token_id(const ml::Tokenizer& tokenizer, std::string_view pad_token) {
    const std::string_view name = pad_token.empty() ? std::string_view("<|endoftext|>") : pad_token;
    return tokenizer.token_to_id(name).value_or(0);
}

std::vector<std::uint32_t> fit_token_ids(std::vector<std::uint32_t> ids, std::uint32_t pad, std::size_t positions) {
    // Resizing pads short lists and also cuts long ones: at 5 positions, three ids gain two pads
    // and seven lose their last two.
    ids.resize(positions, pad);
    return ids;
}

Result<std::vector<std::uint32_t>> prompt_token_ids(const ml::Tokenizer& tokenizer, std::string_view pad_token,
                                                    std::string_view prompt) {
    const std::uint32_t pad = pad_token_id(tokenizer, pad_token);
    auto ids = tokenizer.encode(prompt, true);
    if (!ids) return fail("tokenize: " + ids.error());
    return fit_token_ids(std::move(*ids), pad, k_token_positions);
}

}  // namespace quill::local_image
