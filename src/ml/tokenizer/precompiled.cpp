/*
 * Rewrites text through a map of byte sequences to replacements held in a trie. Parsing splits the
 * blob into trie units and one string of replacements. Applying then walks the text, asks for the
 * longest rule at each position, and either appends its replacement or copies one character.
 */
#include "precompiled.hpp"

#include "unicode.hpp"

namespace quill::ml::tok {
namespace {

// A unit of the double array: a label in its low byte (with bit 31 marking a
// value unit), a has-leaf flag at bit 8 and the offset to the children.
bool has_leaf(std::uint32_t u) { return ((u >> 8) & 1) != 0; }
std::uint32_t value_of(std::uint32_t u) { return u & 0x7FFFFFFFu; }
// Bit 31 stays in the result, so a value unit never equals a text byte and cannot be taken for a
// child.
std::uint32_t label_of(std::uint32_t u) { return u & (0x80000000u | 0xFFu); }
// Bit 9 marks an offset counted in steps of 256, since 512 >> 6 gives a shift of 8: 0x0C00 yields
// 3, 0x0E00 yields 768.
std::uint32_t offset_of(std::uint32_t u) { return (u >> 10) << ((u & (1u << 9)) >> 6); }

}  // namespace

Result<CharsMap> CharsMap::parse(std::span<const std::uint8_t> blob) {
    if (blob.size() < 4) return fail("the precompiled charsmap is shorter than its size field");
    const std::uint64_t trie = std::uint64_t{blob[0]} | (std::uint64_t{blob[1]} << 8) | (std::uint64_t{blob[2]} << 16) |
                               (std::uint64_t{blob[3]} << 24);
    // An empty trie is refused because longest_match reads units_[0] without a check.
    if (trie > blob.size() - 4 || trie % 4 != 0 || trie == 0)
        return fail("the precompiled charsmap's trie of " + std::to_string(trie) + " bytes does not fit its " +
                    std::to_string(blob.size()) + " bytes");
    CharsMap m;
    m.units_.resize(static_cast<std::size_t>(trie / 4));
    for (std::size_t i = 0; i < m.units_.size(); ++i) {
        const std::uint8_t* p = blob.data() + 4 + 4 * i;
        m.units_[i] = std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) |
                      (std::uint32_t{p[3]} << 24);
    }
    m.table_.assign(reinterpret_cast<const char*>(blob.data()) + 4 + trie, blob.size() - 4 - trie);
    return m;
}

std::pair<std::size_t, std::string_view> CharsMap::longest_match(std::string_view text) const {
    std::size_t best_len = 0;
    std::uint32_t best_value = 0;
    const std::size_t n = units_.size();
    std::size_t pos = offset_of(units_[0]);
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        // XOR with 0 would stay on the base slot, which is where a value sits, not a child.
        if (c == 0) break;
        pos ^= c;
        if (pos >= n) break;  // a malformed trie points outside itself: no further match
        const std::uint32_t unit = units_[pos];
        if (label_of(unit) != c) break;
        // From here pos is the base of the children: the next byte is XORed in to pick one, and
        // the base slot itself holds the value if has_leaf is set.
        pos ^= offset_of(unit);
        if (pos >= n) break;
        if (has_leaf(unit)) {
            best_len = i + 1;
            best_value = value_of(units_[pos]);
        }
    }
    if (best_len == 0 || best_value >= table_.size()) return {0, {}};
    std::string_view rest(table_.data() + best_value, table_.size() - best_value);
    return {best_len, rest.substr(0, rest.find('\0'))};
}

std::string CharsMap::apply(std::string_view text) const {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        auto [len, replacement] = longest_match(text.substr(i));
        if (len > 0) {
            out.append(replacement);
            i += len;
            continue;
        }
        const Utf8Char d = decode_utf8_at(text, i);
        if (d.cp == 0xFFFD && d.len == 1)
            out += "\xEF\xBF\xBD";
        else
            out.append(text.substr(i, d.len));
        i += d.len;
    }
    return out;
}

}  // namespace quill::ml::tok
