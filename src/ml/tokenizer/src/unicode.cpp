/*
 * Walks and builds UTF-8, classifies code points and normalizes whole strings. Decoding gives the
 * code points that the class tests take, and appending turns one back into bytes. The tests answer
 * from fixed ranges or from utf8proc's general category. Nothing here keeps state between calls.
 */
#include "unicode.hpp"

#include <utf8proc.h>

#include <cstdlib>
#include <memory>

namespace quill::ml::tok {
namespace {

bool continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

utf8proc_category_t category(char32_t c) {
    return static_cast<utf8proc_category_t>(utf8proc_category(static_cast<utf8proc_int32_t>(c)));
}

}  // namespace

// The lead byte picks the length; then the bytes left, the continuation bytes and the resulting
// range are checked. A failure gives length 1, so the caller resumes at the very next byte. E2 82
// AC gives 0x2000 | 0x80 | 0x2C = U+20AC, while a text ending after E2 82 gives U+FFFD twice.
Decoded decode_at(std::string_view s, std::size_t i) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) return {b0, 1};
    const std::size_t left = s.size() - i;
    auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
    // C0 and C1 are left out because they could only start overlong forms of ASCII.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        if (left >= 2 && continuation(at(1))) return {static_cast<char32_t>(((b0 & 0x1F) << 6) | (at(1) & 0x3F)), 2};
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        if (left >= 3 && continuation(at(1)) && continuation(at(2))) {
            const char32_t cp = ((b0 & 0x0F) << 12) | ((at(1) & 0x3F) << 6) | (at(2) & 0x3F);
            // Below 0x800 the form is overlong (E0 80 80), and D800 to DFFF are surrogates (ED A0
            // 80), which UTF-8 does not allow.
            if (cp >= 0x800 && (cp < 0xD800 || cp > 0xDFFF)) return {cp, 3};
        }
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        if (left >= 4 && continuation(at(1)) && continuation(at(2)) && continuation(at(3))) {
            const char32_t cp = ((b0 & 0x07) << 18) | ((at(1) & 0x3F) << 12) | ((at(2) & 0x3F) << 6) | (at(3) & 0x3F);
            // F4 90 80 80 would be 0x110000, past the last code point.
            if (cp >= 0x10000 && cp <= 0x10FFFF) return {cp, 4};
        }
    }
    return {0xFFFD, 1};
}

// Expects a valid code point, as the value is not checked; its range picks one to four bytes.
// U+00E9 becomes C3 A9.
void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Counts the bytes that are not continuation bytes, which equals the number of code points only in
// valid UTF-8.
std::size_t count_chars(std::string_view s) {
    std::size_t n = 0;
    for (char c : s) n += !continuation(static_cast<unsigned char>(c));
    return n;
}

bool is_whitespace(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool is_alphanumeric(char32_t c) {
    // Setting bit 5 folds upper case onto lower: 'A' (0x41) becomes 0x61, while '[' (0x5B) becomes
    // 0x7B, just past 'z'.
    if (c < 0x80) return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z');
    switch (category(c)) {
        case UTF8PROC_CATEGORY_LU: case UTF8PROC_CATEGORY_LL: case UTF8PROC_CATEGORY_LT: case UTF8PROC_CATEGORY_LM:
        case UTF8PROC_CATEGORY_LO: case UTF8PROC_CATEGORY_ND: case UTF8PROC_CATEGORY_NL: case UTF8PROC_CATEGORY_NO:
            return true;
        default: return false;
    }
}

bool is_ascii_punctuation(char32_t c) {
    return (c >= 33 && c <= 47) || (c >= 58 && c <= 64) || (c >= 91 && c <= 96) || (c >= 123 && c <= 126);
}

// Goes by category alone, so '$', a currency symbol, is false here but true in
// is_ascii_punctuation.
bool is_punctuation(char32_t c) {
    switch (category(c)) {
        case UTF8PROC_CATEGORY_PC: case UTF8PROC_CATEGORY_PD: case UTF8PROC_CATEGORY_PS: case UTF8PROC_CATEGORY_PE:
        case UTF8PROC_CATEGORY_PI: case UTF8PROC_CATEGORY_PF: case UTF8PROC_CATEGORY_PO:
            return true;
        default: return false;
    }
}

// Tab and newline are Cc and so count here; a caller that wants them as whitespace must test that
// first.
bool is_other(char32_t c) {
    switch (category(c)) {
        case UTF8PROC_CATEGORY_CC: case UTF8PROC_CATEGORY_CF: case UTF8PROC_CATEGORY_CN: case UTF8PROC_CATEGORY_CO:
            return true;
        default: return false;
    }
}

bool is_nonspacing_mark(char32_t c) { return category(c) == UTF8PROC_CATEGORY_MN; }
bool is_space_separator(char32_t c) { return category(c) == UTF8PROC_CATEGORY_ZS; }

// Kana such as U+3042 and Hangul such as U+AC00 fall outside these ranges.
bool is_cjk_ideograph(char32_t c) {
    return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x20000 && c <= 0x2A6DF) ||
           (c >= 0x2A700 && c <= 0x2B73F) || (c >= 0x2B740 && c <= 0x2B81F) || (c >= 0x2B920 && c <= 0x2CEAF) ||
           (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x2F800 && c <= 0x2FA1F);
}

char32_t to_lower(char32_t c) {
    if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
    return static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c)));
}

std::string normalize(std::string_view text, NormalForm form) {
    bool ascii = true;
    for (char c : text) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    if (ascii) return std::string(text);  // every form leaves ASCII as it is
    int options = UTF8PROC_STABLE;
    // Composing turns e plus U+0301 into U+00E9. COMPAT also replaces compatibility characters,
    // such as the ligature U+FB01 by "fi", which cannot be undone.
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
    // utf8proc_map allocates its result with malloc, so it must go back through std::free on
    // either return.
    std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> owned(out, &std::free);
    if (n < 0) return std::string(text);  // only for invalid UTF-8, which callers never pass
    return std::string(reinterpret_cast<const char*>(out), static_cast<std::size_t>(n));
}

}  // namespace quill::ml::tok
