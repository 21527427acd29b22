/*
 * Decodes UTF-8 one byte at a time, keeping an unfinished character in the decoder's fields
 * between calls, and writes each finished one out again as UTF-8. The whole-string functions run
 * the same decoder once and then look at pending() for a cut-off end.
 */
#include "local_ai/utf8.hpp"

namespace quill {
namespace {

constexpr std::string_view k_replacement = "\xef\xbf\xbd";

// Does no range check: decode_byte passes only valid code points. U+20AC takes the third branch
// and becomes e2 82 ac.
void append_code_point(std::uint32_t cp, std::string& out) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xc0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xe0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    } else {
        out.push_back(static_cast<char>(0xf0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3f)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    }
}

}  // namespace

// The decoder of the WHATWG Encoding Standard, one byte at a time.
void Utf8StreamDecoder::decode_byte(unsigned char b, std::string& out) {
    if (needed_ == 0) {
        if (b < 0x80) {
            out.push_back(static_cast<char>(b));
            return;
        }
        lower_ = 0x80;
        upper_ = 0xbf;
        // c0 and c1 are left out because they could only start overlong forms.
        if (b >= 0xc2 && b <= 0xdf) {
            needed_ = 1;
            code_point_ = b & 0x1f;
        } else if (b >= 0xe0 && b <= 0xef) {
            // The narrowed bounds shut out overlong forms (e0, f0), surrogates (ed) and values
            // above U+10FFFF (f4).
            if (b == 0xe0) lower_ = 0xa0;
            if (b == 0xed) upper_ = 0x9f;
            needed_ = 2;
            code_point_ = b & 0x0f;
        } else if (b >= 0xf0 && b <= 0xf4) {
            if (b == 0xf0) lower_ = 0x90;
            if (b == 0xf4) upper_ = 0x8f;
            needed_ = 3;
            code_point_ = b & 0x07;
        } else {
            out += k_replacement;
            return;
        }
        seen_ = 1;
        return;
    }
    if (b < lower_ || b > upper_) {
        // The sequence so far is one error; the byte starts afresh.
        code_point_ = 0;
        needed_ = 0;
        seen_ = 0;
        lower_ = 0x80;
        upper_ = 0xbf;
        out += k_replacement;
        // Recurses once at most, as needed_ is now 0. Example: e2 82 41 gives one U+FFFD, then
        // "A".
        decode_byte(b, out);
        return;
    }
    // The narrowed range holds for the second byte only.
    lower_ = 0x80;
    upper_ = 0xbf;
    code_point_ = (code_point_ << 6) | (b & 0x3f);
    ++seen_;
    if (--needed_ > 0) return;
    append_code_point(code_point_, out);
    code_point_ = 0;
    seen_ = 0;
}

std::string Utf8StreamDecoder::feed(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (char c : bytes) decode_byte(static_cast<unsigned char>(c), out);
    return out;
}

std::string utf8_lossy(std::string_view bytes) {
    Utf8StreamDecoder d;
    std::string out = d.feed(bytes);
    if (d.pending() > 0) out += k_replacement;
    return out;
}

// Invalid bytes come out as U+FFFD and so differ from the input, while a genuine U+FFFD decodes to
// itself and passes.
bool is_valid_utf8(std::string_view bytes) {
    Utf8StreamDecoder d;
    return d.feed(bytes) == bytes && d.pending() == 0;
}

}  // namespace quill
