// Oniguruma patterns, compiled once per tokenizer file. Oniguruma is the
// engine the tokenizer format's patterns are written for (\p{L}, look-ahead,
// inline options).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.hpp"

namespace quill::ml::tok {

class Regex {
public:
    // Fails with Oniguruma's message for a pattern it cannot compile.
    static Result<Regex> compile(std::string_view pattern);

    // The byte ranges of the successive non-overlapping matches in `text`,
    // empty ones included, except an empty match where the previous match
    // ended (the search then moves on by one character). A search that
    // backtracks past its budget (a thousand retries a byte searched) ends
    // the matches there. Thread-safe.
    std::vector<std::pair<std::size_t, std::size_t>> find_all(std::string_view text) const;

private:
    struct Compiled;
    std::shared_ptr<const Compiled> compiled_;
};

// The pattern of a component: a literal string or an Oniguruma regex.
class Pattern {
public:
    static Pattern literal(std::string text);
    static Result<Pattern> regex(std::string_view pattern);

    std::vector<std::pair<std::size_t, std::size_t>> find_all(std::string_view text) const;

private:
    std::string literal_;
    std::shared_ptr<const Regex> regex_;
};

// Every byte of `text` as (range, is_match), in order, covering it whole.
std::vector<std::pair<std::pair<std::size_t, std::size_t>, bool>> split_by_matches(
    std::string_view text, const std::vector<std::pair<std::size_t, std::size_t>>& matches);

}  // namespace quill::ml::tok
