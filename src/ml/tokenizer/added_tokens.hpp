// The added tokens of a tokenizer file and their matching in raw or
// normalized text (leftmost, then longest).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "byte_trie.hpp"
#include "components.hpp"

namespace quill::ml::tok {

struct AddedToken {
    std::uint32_t id = 0;
    std::string content;
    bool single_word = false;
    bool lstrip = false;
    bool rstrip = false;
    bool normalized = false;
    bool special = false;
};

// A piece of the input: text still to tokenize, or an added token's id.
struct Piece {
    std::string_view text;
    std::optional<std::uint32_t> token;
    bool at_start = false;
};

class AddedTokenMatcher {
public:
    // `patterns` are the texts to look for, in the order of `tokens`.
    AddedTokenMatcher(const std::vector<const AddedToken*>& tokens, const std::vector<std::string>& patterns);
    bool empty() const { return tokens_.empty(); }

    // Splits `text` at the matches; lstrip/rstrip widen a match over the
    // white space beside it, single_word drops matches inside a word.
    void split(std::string_view text, bool at_start, std::vector<Piece>& out) const;

private:
    std::vector<const AddedToken*> tokens_;
    ByteTrie trie_;
};

Result<std::vector<AddedToken>> read_added_tokens(const Json& list);

}  // namespace quill::ml::tok
