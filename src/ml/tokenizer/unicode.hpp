// The Unicode pieces the tokenizer needs beyond core/utf8.hpp (which reads,
// writes and counts code points and knows White_Space): character classes
// as the tokenizer file format defines them, and normalization forms.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/utf8.hpp"

namespace quill::ml::tok {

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
