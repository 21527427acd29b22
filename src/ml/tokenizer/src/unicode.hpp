// The Unicode pieces the tokenizer needs: UTF-8 walking, character classes
// as the tokenizer file format defines them, and normalization forms.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/utf8.hpp"

namespace quill::ml::tok {

// The code point at `text[i]` and its length in bytes; a byte that starts
// no valid sequence reads as U+FFFD of length 1. `i` < text.size().
struct Decoded {
    char32_t cp;
    std::size_t len;
};
Decoded decode_at(std::string_view text, std::size_t i);

void append_utf8(std::string& out, char32_t cp);
std::size_t count_chars(std::string_view text);

// The White_Space property (what the tokenizer format means by whitespace).
bool is_whitespace(char32_t c);
// Letters and numbers of any script.
bool is_alphanumeric(char32_t c);
// Unicode punctuation (P*), ASCII symbols included for the BERT rules.
bool is_punctuation(char32_t c);
bool is_ascii_punctuation(char32_t c);
// Cc, Cf, Cn, Co.
bool is_other(char32_t c);
bool is_nonspacing_mark(char32_t c);
bool is_space_separator(char32_t c);
bool is_cjk_ideograph(char32_t c);
char32_t to_lower(char32_t c);

enum class NormalForm { nfc, nfd, nfkc, nfkd };
std::string normalize(std::string_view text, NormalForm form);

}  // namespace quill::ml::tok
