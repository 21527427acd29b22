/*
 * Classifies and lowercases single code points and normalizes whole strings for the tokenizer,
 * using the utf8proc library. The class tests share one category lookup and compare its answer
 * with fixed lists of Unicode categories, while plain ranges serve where the set is fixed by code
 * point. Text that is pure ASCII skips normalization altogether. Nothing here keeps state, so
 * calls can come in any order.
 */
#include "unicode.hpp"

#include <utf8proc.h>

#include <cstdlib>
#include <memory>

namespace quill::ml::tok {
namespace {

utf8proc_category_t category(char32_t c) {
    return static_cast<utf8proc_category_t>(utf8proc_category(static_cast<utf8proc_int32_t>(c)));
}

}  // namespace

bool is_alphanumeric(char32_t c) {
    // For ASCII, setting bit 0x20 folds upper case onto lower case, so one range covers both: 'Q'
    // is 0x51 and becomes 0x71, 'q'. Digits are tested without the fold.
    if (c < 0x80) return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z');
    switch (category(c)) {
        case UTF8PROC_CATEGORY_LU: case UTF8PROC_CATEGORY_LL: case UTF8PROC_CATEGORY_LT: case UTF8PROC_CATEGORY_LM:
        case UTF8PROC_CATEGORY_LO: case UTF8PROC_CATEGORY_ND: case UTF8PROC_CATEGORY_NL: case UTF8PROC_CATEGORY_NO:
            return true;
        default: return false;
    }
}

bool is_ascii_punctuation(char32_t c) {
    // These are the four printable gaps around the digits and letters. They take in symbols such
    // as '$' (36) and '+' (43), whose Unicode categories are Sc and Sm rather than P*.
    return (c >= 33 && c <= 47) || (c >= 58 && c <= 64) || (c >= 91 && c <= 96) || (c >= 123 && c <= 126);
}

bool is_punctuation(char32_t c) {
    switch (category(c)) {
        case UTF8PROC_CATEGORY_PC: case UTF8PROC_CATEGORY_PD: case UTF8PROC_CATEGORY_PS: case UTF8PROC_CATEGORY_PE:
        case UTF8PROC_CATEGORY_PI: case UTF8PROC_CATEGORY_PF: case UTF8PROC_CATEGORY_PO:
            return true;
        default: return false;
    }
}

// Tab and newline are Cc and so count as other here; a caller that treats them as white space has
// to test for that first.
bool is_other(char32_t c) {
    switch (category(c)) {
        case UTF8PROC_CATEGORY_CC: case UTF8PROC_CATEGORY_CF: case UTF8PROC_CATEGORY_CN: case UTF8PROC_CATEGORY_CO:
            return true;
        default: return false;
    }
}

bool is_nonspacing_mark(char32_t c) { return category(c) == UTF8PROC_CATEGORY_MN; }
bool is_space_separator(char32_t c) { return category(c) == UTF8PROC_CATEGORY_ZS; }

// Both ends of each range are included. Kana and Hangul lie outside them, so U+3042 gives false.
bool is_cjk_ideograph(char32_t c) {
    return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x20000 && c <= 0x2A6DF) ||
           (c >= 0x2A700 && c <= 0x2B73F) || (c >= 0x2B740 && c <= 0x2B81F) || (c >= 0x2B920 && c <= 0x2CEAF) ||
           (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x2F800 && c <= 0x2FA1F);
}

char32_t to_lower(char32_t c) {
    if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
    // The mapping is one code point to one code point, so a lower case that needs several code
    // points cannot be expressed here.
    return static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c)));
}

std::string normalize(std::string_view text, NormalForm form) {
    bool ascii = true;
    for (char c : text) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    if (ascii) return std::string(text);  // every form leaves ASCII as it is
    int options = UTF8PROC_STABLE;
    switch (form) {
        case NormalForm::nfc: options |= UTF8PROC_COMPOSE; break;
        case NormalForm::nfd: options |= UTF8PROC_DECOMPOSE; break;
        case NormalForm::nfkc: options |= UTF8PROC_COMPOSE | UTF8PROC_COMPAT; break;
        case NormalForm::nfkd: options |= UTF8PROC_DECOMPOSE | UTF8PROC_COMPAT; break;
    }
    utf8proc_uint8_t* out = nullptr;
    const utf8proc_ssize_t n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(text.data()),
                                            static_cast<utf8proc_ssize_t>(text.size()), &out,
                                            static_cast<utf8proc_option_t>(options));
    // utf8proc_map allocates the result with malloc. Taking ownership before the error check frees
    // it on both returns, and a null pointer is left alone.
    std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> owned(out, &std::free);
    if (n < 0) return std::string(text);  // only for invalid UTF-8, which callers never pass
    // Built from the returned length and not from a terminator, so a NUL inside the text does not
    // cut it short.
    return std::string(reinterpret_cast<const char*>(out), static_cast<std::size_t>(n));
}

}  // namespace quill::ml::tok
