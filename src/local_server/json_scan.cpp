/*
 * Checks a JSON text in one forward pass over a single cursor, recording where each top-level
 * member's value lies, and decodes strings separately on demand. An object at the top goes through
 * a loop that records its members; any other value, and each member's value, goes through a
 * general walker that only checks. Keys are decoded during the scan, while values stay views into
 * the caller's text, which must therefore outlive the scan result. The decoder relies on the
 * scanner having accepted the escapes, so it takes only raw text that came from a scan.
 */
#include "local_server/json_scan.hpp"

#include <array>
#include <cstdint>

#include "core/hex.hpp"
#include "core/utf8.hpp"

namespace quill::local_server {
namespace {

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Bytes that end the fast run inside a string: the quote, the backslash and
// the control characters.
constexpr std::array<bool, 256> k_string_stop = [] {
    std::array<bool, 256> t{};
    for (int c = 0; c < 0x20; ++c) t[c] = true;
    t['"'] = true;
    t['\\'] = true;
    return t;
}();

// Each reading method starts at the cursor i_ and returns true with i_ just past what it read.
// After false the cursor may stand anywhere, so a failure ends the whole scan; nothing backtracks.
class Scanner {
public:
    explicit Scanner(std::string_view t) : s_(t) {}

    std::optional<JsonScan> run() {
        skip_ws();
        JsonScan out;
        // Only a top-level object has its members recorded. Any other value is merely checked, and
        // leaves is_object false and members empty.
        if (i_ < s_.size() && s_[i_] == '{') {
            out.is_object = true;
            if (!top_object(out)) return std::nullopt;
        } else if (!value(0)) {
            return std::nullopt;
        }
        skip_ws();
        // Anything left after the value refuses the text, so "1 2" gives none. This is also what
        // catches a leading zero: number() stops after the 0 of "01".
        if (i_ != s_.size()) return std::nullopt;
        return out;
    }

private:
    void skip_ws() {
        while (i_ < s_.size() && is_ws(s_[i_])) ++i_;
    }

    // A string starting at the quote; on success i_ is past the closing quote.
    bool string() {
        if (i_ >= s_.size() || s_[i_] != '"') return false;
        ++i_;
        // Each turn skips a run of plain bytes, then handles the one that stopped it. The table is
        // indexed through unsigned char because a plain char may be negative for UTF-8 bytes,
        // which count as ordinary text here.
        for (;;) {
            while (i_ < s_.size() && !k_string_stop[static_cast<unsigned char>(s_[i_])]) ++i_;
            if (i_ >= s_.size()) return false;
            const char c = s_[i_];
            if (c == '"') {
                ++i_;
                return true;
            }
            if (c != '\\') return false;  // a raw control character
            if (++i_ >= s_.size()) return false;
            switch (s_[i_]) {
                case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't': ++i_; break;
                case 'u': {
                    const auto unit = hex4(i_ + 1);
                    if (!unit) return false;
                    // i_ stands on the 'u', so 5 passes it and its four digits. The 6 for a low
                    // half below also covers its backslash.
                    i_ += 5;
                    if (*unit >= 0xd800 && *unit <= 0xdbff) {  // must be followed by a low surrogate
                        if (i_ + 1 >= s_.size() || s_[i_] != '\\' || s_[i_ + 1] != 'u') return false;
                        const auto low = hex4(i_ + 2);
                        if (!low || *low < 0xdc00 || *low > 0xdfff) return false;
                        i_ += 6;
                    } else if (*unit >= 0xdc00 && *unit <= 0xdfff) {
                        // A low surrogate with no high one before it has no code point, so it is
                        // refused here and the decoder need not handle it.
                        return false;
                    }
                    break;
                }
                default: return false;
            }
        }
    }

    // Reads four hex digits at `at` without moving the cursor; none when the text ends first or a
    // character is not a hex digit.
    std::optional<unsigned> hex4(std::size_t at) const {
        if (at + 4 > s_.size()) return std::nullopt;
        unsigned v = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            const int h = hex_digit_value(s_[at + k]);
            if (h < 0) return std::nullopt;
            v = v * 16 + static_cast<unsigned>(h);
        }
        return v;
    }

    bool digits() {
        const std::size_t from = i_;
        while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
        return i_ > from;
    }

    bool number() {
        if (i_ < s_.size() && s_[i_] == '-') ++i_;
        if (i_ >= s_.size()) return false;
        // A leading 0 stands alone as the integer part; otherwise at least one digit is required.
        // A lone "-", "1." and "1e" all fail.
        if (s_[i_] == '0') {
            ++i_;
        } else if (!digits()) {
            return false;
        }
        if (i_ < s_.size() && s_[i_] == '.') {
            ++i_;
            if (!digits()) return false;
        }
        if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
            ++i_;
            if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
            if (!digits()) return false;
        }
        return true;
    }

    bool literal(std::string_view word) {
        // substr cuts off at the end of the text, so a truncated word such as "tru" compares
        // unequal. It needs i_ within the text, which scalar() has checked.
        if (s_.substr(i_, word.size()) != word) return false;
        i_ += word.size();
        return true;
    }

    bool scalar() {
        if (i_ >= s_.size()) return false;
        switch (s_[i_]) {
            case '"': return string();
            case 't': return literal("true");
            case 'f': return literal("false");
            case 'n': return literal("null");
            // Whatever starts no other value is tried as a number, so a stray character, or the
            // ']' after the comma in "[1,]", fails there.
            default: return number();
        }
    }

    // Any value inside `outer` arrays and objects, nesting kept on a stack of
    // its own (no recursion).
    bool value(std::size_t outer) {
        std::vector<char> stack;  // '{' or '['
        for (;;) {
            skip_ws();
            if (i_ >= s_.size()) return false;
            const char c = s_[i_];
            if (c == '{' || c == '[') {
                // Checked before the push, so at most k_max_json_depth levels are open, counting
                // the `outer` ones.
                if (outer + stack.size() >= json::k_max_json_depth) return false;
                stack.push_back(c);
                ++i_;
                skip_ws();
                if (i_ < s_.size() && s_[i_] == (c == '{' ? '}' : ']')) {
                    ++i_;
                    // An empty container is already a whole value, so control falls through to the
                    // loop that follows a value.
                    stack.pop_back();
                } else {
                    if (c == '{' && !member_key()) return false;
                    continue;  // the first value of the container
                }
            } else if (!scalar()) {
                return false;
            }
            // After a value: close containers or go on to the next element.
            for (;;) {
                // Tested before skipping white space, so i_ stays right behind the value and a
                // recorded view has no trailing blanks. In [1,{"a":2}] the comma leads to the
                // object, '}' and ']' then pop one level each, and the empty stack ends the walk.
                if (stack.empty()) return true;
                skip_ws();
                if (i_ >= s_.size()) return false;
                const char open = stack.back();
                if (s_[i_] == ',') {
                    ++i_;
                    // In an object a comma must be followed by a key and colon, which are consumed
                    // here so that the outer loop always starts at a value.
                    if (open == '{' && !member_key()) return false;
                    break;
                }
                if (s_[i_] != (open == '{' ? '}' : ']')) return false;
                ++i_;
                stack.pop_back();
            }
        }
    }

    // A key and its colon.
    bool member_key() {
        skip_ws();
        if (!string()) return false;
        skip_ws();
        if (i_ >= s_.size() || s_[i_] != ':') return false;
        ++i_;
        return true;
    }

    bool top_object(JsonScan& out) {
        ++i_;  // '{'
        skip_ws();
        if (i_ < s_.size() && s_[i_] == '}') {
            ++i_;
            return true;
        }
        for (;;) {
            skip_ws();
            const std::size_t key_start = i_;
            if (!string()) return false;
            auto key = decode_json_string(s_.substr(key_start, i_ - key_start));
            skip_ws();
            if (i_ >= s_.size() || s_[i_] != ':') return false;
            ++i_;
            skip_ws();
            const std::size_t value_start = i_;
            // The 1 counts the top-level object itself towards the depth limit.
            if (!value(1)) return false;
            const std::string_view raw = s_.substr(value_start, i_ - value_start);
            bool replaced = false;
            for (auto& [k, v] : out.members)
                if (k == *key) {
                    // A repeated key keeps its first position but takes the later value:
                    // {"a":1,"b":2,"a":3} gives a=3, then b=2.
                    v = raw;
                    replaced = true;
                }
            if (!replaced) out.members.emplace_back(std::move(*key), raw);
            skip_ws();
            if (i_ >= s_.size()) return false;
            if (s_[i_] == '}') {
                ++i_;
                return true;
            }
            if (s_[i_] != ',') return false;
            ++i_;
        }
    }

    std::string_view s_;
    std::size_t i_ = 0;
};

// Unlike Scanner::hex4 this checks neither bounds nor digits; it counts on the scanner having
// accepted the escape.
unsigned hex4_at(std::string_view s, std::size_t at) {
    unsigned v = 0;
    for (std::size_t k = 0; k < 4; ++k) v = v * 16 + static_cast<unsigned>(hex_digit_value(s[at + k]));
    return v;
}

}  // namespace

std::optional<std::string_view> JsonScan::member(std::string_view key) const {
    for (const auto& [k, v] : members)
        if (k == key) return v;
    return std::nullopt;
}

std::optional<JsonScan> scan_json(std::string_view text) { return Scanner(text).run(); }

std::optional<std::string> decode_json_string(std::string_view raw) {
    // The size test keeps a lone quote from counting as both the opening and the closing one.
    if (raw.size() < 2 || raw.front() != '"' || raw.back() != '"') return std::nullopt;
    const std::string_view in = raw.substr(1, raw.size() - 2);
    const std::size_t first = in.find('\\');
    if (first == std::string_view::npos) return std::string(in);  // the common case: nothing escaped
    std::string out;
    out.reserve(in.size());
    std::size_t i = 0;
    while (i < in.size()) {
        if (in[i] != '\\') {
            // Copies everything up to the next backslash in one append rather than byte by byte.
            const std::size_t next = in.find('\\', i);
            const std::size_t end = next == std::string_view::npos ? in.size() : next;
            out.append(in.substr(i, end - i));
            i = end;
            continue;
        }
        if (i + 1 >= in.size()) return std::nullopt;
        const char e = in[i + 1];
        i += 2;
        switch (e) {
            case 'b': out.push_back('\b'); break;
            case 'f': out.push_back('\f'); break;
            case 'n': out.push_back('\n'); break;
            case 'r': out.push_back('\r'); break;
            case 't': out.push_back('\t'); break;
            case 'u': {
                if (i + 4 > in.size() || hex_digit_value(in[i]) < 0) return std::nullopt;
                std::uint32_t cp = hex4_at(in, i);
                i += 4;
                if (cp >= 0xd800 && cp <= 0xdbff) {  // the scanner saw its low half
                    if (i + 6 > in.size()) return std::nullopt;
                    // i is at the low half's backslash, so its digits start two further on.
                    const std::uint32_t low = hex4_at(in, i + 2);
                    i += 6;
                    cp = 0x10000 + ((cp - 0xd800) << 10) + (low - 0xdc00);
                }
                append_utf8(out, cp);
                break;
            }
            default: out.push_back(e); break;  // " \ /
        }
    }
    return out;
}

std::optional<json::Json> parse_json_object(std::string_view text) {
    auto scan = scan_json(text);
    if (!scan || !scan->is_object) return std::nullopt;
    json::Json out = json::Json::object();
    // Reserved up front: growing the member vector would copy every value
    // already in it (its keys are const), large strings included.
    out.get_ref<json::Json::object_t&>().reserve(scan->members.size());
    for (const auto& [key, raw] : scan->members) {
        // A scanned value has at least one character, so front() is valid, and one that starts
        // with a quote is a complete string that decodes. The other values are parsed with
        // exceptions turned off.
        if (raw.front() == '"') out[key] = *decode_json_string(raw);
        else out[key] = json::Json::parse(raw, nullptr, false);
    }
    return out;
}

}  // namespace quill::local_server
