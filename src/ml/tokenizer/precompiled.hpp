// SentencePiece's precompiled character map: a double-array trie over the
// UTF-8 of the source sequences whose values index a table of
// NUL-terminated replacements. Applied by longest match from the left;
// where nothing matches one character is copied (a byte that starts no
// valid character becomes U+FFFD).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace quill::ml::tok {

class CharsMap {
public:
    // The blob: a little-endian 32-bit trie size in bytes, the trie's 32-bit
    // units, then the replacement table. Refuses sizes that do not fit.
    static Result<CharsMap> parse(std::span<const std::uint8_t> blob);

    std::string apply(std::string_view text) const;

    // The longest rule matching the start of `text`: its length and the
    // replacement; length 0 when none matches.
    std::pair<std::size_t, std::string_view> longest_match(std::string_view text) const;

private:
    std::vector<std::uint32_t> units_;
    std::string table_;
};

}  // namespace quill::ml::tok
