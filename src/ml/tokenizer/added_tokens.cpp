/*
 * Reads the added tokens from a tokenizer's JSON and cuts input text at their occurrences, so that
 * the text between them can be tokenized separately. The matcher stores each pattern in a trie
 * under its token's index; split looks up that index to apply the token's flags and emits pieces
 * in text order. The pieces are views into the input and must not outlive it.
 */
#include "added_tokens.hpp"

#include "core/utf8.hpp"
#include "unicode.hpp"

namespace quill::ml::tok {
namespace {

bool is_word_char(char32_t c) { return is_alphanumeric(c) || c == '_'; }

// The text must not be empty, or size() - 1 would wrap; split tests start == 0 first.
char32_t last_char(std::string_view t) { return decode_utf8_at(t, utf8_char_start(t, t.size() - 1)).cp; }

}  // namespace

AddedTokenMatcher::AddedTokenMatcher(const std::vector<const AddedToken*>& tokens,
                                     const std::vector<std::string>& patterns)
    : tokens_(tokens) {
    // patterns must be at least as long as tokens. Only the pointers are kept, so the tokens have
    // to outlive the matcher.
    for (std::size_t i = 0; i < tokens.size(); ++i)
        if (!patterns[i].empty()) trie_.insert(patterns[i], static_cast<std::uint32_t>(i));
}

void AddedTokenMatcher::split(std::string_view text, bool at_start, std::vector<Piece>& out) const {
    std::size_t done = 0;  // end of the last match taken
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t len = 0;
        std::uint32_t which = 0;
        trie_.prefixes(text.substr(i), [&](std::size_t l, std::uint32_t v) {
            // Each reported prefix replaces the one before, so the last one reported is the match.
            len = l;
            which = v;
        });
        if (len == 0) {
            ++i;
            continue;
        }
        std::size_t start = i, stop = i + len;
        i = stop;  // a refused match is still passed over, as a whole
        const AddedToken& t = *tokens_[which];
        if (t.single_word) {
            const bool space_before = start == 0 || !is_word_char(last_char(text.substr(0, start)));
            const bool space_after = stop == text.size() || !is_word_char(decode_utf8_at(text, stop).cp);
            if (!space_before || !space_after) continue;
        }
        // Trimming begins at done, so a match cannot take white space back from an earlier one. In
        // "ab  <x>" with done = 0, start moves from 4 to 2.
        if (t.lstrip) start = done + trim_unicode_white_space_end(text.substr(done, start - done)).size();
        if (t.rstrip) {
            stop = text.size() - trim_unicode_white_space_start(text.substr(stop)).size();
            // The search resumes after the swallowed white space; otherwise a token inside it
            // could match again and overlap this piece.
            i = stop;
        }
        if (done < start) out.push_back({text.substr(done, start - done), std::nullopt, at_start && done == 0});
        out.push_back({text.substr(start, stop - start), t.id, false});
        done = stop;
    }
    if (done < text.size()) out.push_back({text.substr(done), std::nullopt, at_start && done == 0});
}

Result<std::vector<AddedToken>> read_added_tokens(const Json& list) {
    std::vector<AddedToken> out;
    if (list.is_null()) return out;
    if (!list.is_array()) return fail("\"added_tokens\" must be a list");
    for (const auto& e : list) {
        if (!e.is_object() || !e.contains("id") || !e["id"].is_number_unsigned() || !e.contains("content") ||
            !e["content"].is_string())
            return fail("an added token lacks its id or content");
        AddedToken t;
        t.content = e["content"].get<std::string>();
        auto id = token_id(e["id"], "its id", "added token \"" + t.content + "\"");
        if (!id) return fail(std::move(id.error()));
        t.id = *id;
        t.single_word = bool_member(e, "single_word", false);
        t.lstrip = bool_member(e, "lstrip", false);
        t.rstrip = bool_member(e, "rstrip", false);
        t.special = bool_member(e, "special", false);
        // Must follow the reading of special, whose opposite is the default here.
        t.normalized = bool_member(e, "normalized", !t.special);
        out.push_back(std::move(t));
    }
    return out;
}

}  // namespace quill::ml::tok
