/*
 * Compiles path patterns into segments and tokens and matches paths against them byte by byte. The
 * PathPattern constructor splits the pattern at "/" and compiles each piece with compile_segment;
 * a path is split the same way, so a wildcard inside a segment cannot match a separator.
 * matches_split first compares the literal prefix, then pairs segments one to one, or searches
 * recursively when the pattern has a "**" segment. escape_glob turns a plain path into a pattern
 * for itself.
 */
#include "shell/scope/glob.hpp"

#include <optional>

namespace shell::scope {
namespace {

using Token = PathPattern::Token;
using Segment = PathPattern::Segment;

}  // namespace

// A leading separator gives an empty first segment: "/a/b" becomes "", "a" and "b", and "/"
// becomes two empty ones. The views point into text, which must outlive them.
std::vector<std::string_view> split_path(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    while (true) {
        const std::size_t slash = text.find('/', start);
        if (slash == std::string_view::npos) {
            out.push_back(text.substr(start));
            return out;
        }
        out.push_back(text.substr(start, slash - start));
        start = slash + 1;
    }
}

namespace {

// Parses a class starting at text[i] == '['; none when it is not well formed.
std::optional<Token> parse_class(std::string_view text, std::size_t& i) {
    // i moves only on success, so the caller can take "[" as a literal when the class is not
    // closed.
    std::size_t j = i + 1;
    Token t{Token::Kind::char_class, 0, false, {}};
    if (j < text.size() && (text[j] == '!' || text[j] == '^')) {
        t.negated = true;
        ++j;
    }
    bool first = true;
    while (j < text.size()) {
        char c = text[j];
        // A "]" in first place is a member, so "[]]" is the literal "]", while "[]" is not closed.
        if (c == ']' && !first) {
            i = j + 1;
            // A one-character class is that character (the escape form).
            if (!t.negated && t.ranges.size() == 2 && t.ranges[0] == t.ranges[1])
                return Token{Token::Kind::literal, t.ranges[0], false, {}};
            return t;
        }
        first = false;
        if (j + 2 < text.size() && text[j + 1] == '-' && text[j + 2] != ']') {
            char lo = c, hi = text[j + 2];
            if (static_cast<unsigned char>(lo) > static_cast<unsigned char>(hi)) std::swap(lo, hi);
            t.ranges.push_back(lo);
            t.ranges.push_back(hi);
            j += 3;
        } else {
            t.ranges.push_back(c);
            t.ranges.push_back(c);
            ++j;
        }
    }
    return std::nullopt;
}

Segment compile_segment(std::string_view text) {
    Segment seg;
    // Only a whole segment of two stars can span folders; in "a**" they are adjacent stars, which
    // collapse into one run below.
    if (text == "**") {
        seg.globstar = true;
        return seg;
    }
    for (std::size_t i = 0; i < text.size();) {
        const char c = text[i];
        if (c == '*') {
            if (seg.tokens.empty() || seg.tokens.back().kind != Token::Kind::any_run)
                seg.tokens.push_back(Token{Token::Kind::any_run, 0, false, {}});
            ++i;
        } else if (c == '?') {
            seg.tokens.push_back(Token{Token::Kind::any_one, 0, false, {}});
            ++i;
        } else if (c == '[') {
            if (auto cls = parse_class(text, i)) {
                seg.tokens.push_back(std::move(*cls));
            } else {
                seg.tokens.push_back(Token{Token::Kind::literal, '[', false, {}});
                ++i;
            }
        } else {
            seg.tokens.push_back(Token{Token::Kind::literal, c, false, {}});
            ++i;
        }
    }
    return seg;
}

bool token_matches(const Token& t, char c) {
    switch (t.kind) {
        case Token::Kind::literal:
            return t.literal == c;
        case Token::Kind::any_one:
            return true;
        case Token::Kind::char_class: {
            const auto u = static_cast<unsigned char>(c);
            bool in = false;
            for (std::size_t k = 0; k + 1 < t.ranges.size(); k += 2)
                if (u >= static_cast<unsigned char>(t.ranges[k]) && u <= static_cast<unsigned char>(t.ranges[k + 1]))
                    in = true;
            return in != t.negated;
        }
        case Token::Kind::any_run:
            return false;
    }
    return false;
}

bool segment_matches(const Segment& seg, std::string_view text) {
    const auto& tokens = seg.tokens;
    // A leading dot must be matched by a literal dot: "*" refuses ".ssh", while ".*" and "[.]ssh"
    // accept it, the one-character class having been compiled to a literal.
    if (!text.empty() && text[0] == '.') {
        if (tokens.empty() || tokens[0].kind != Token::Kind::literal || tokens[0].literal != '.') return false;
    }
    const std::size_t n = tokens.size();
    std::size_t t = 0, s = 0, star_t = std::string_view::npos, star_s = 0;
    while (s < text.size()) {
        if (t < n && tokens[t].kind == Token::Kind::any_run) {
            star_t = t++;
            star_s = s;
            continue;
        }
        if (t < n && token_matches(tokens[t], text[s])) {
            ++t;
            ++s;
            continue;
        }
        // On a mismatch the last star takes one more byte and matching resumes after it. With
        // "*ab" on "aab", the star first takes nothing and "b" fails on the second "a"; it then
        // takes the first "a" and the rest matches.
        if (star_t != std::string_view::npos) {
            t = star_t + 1;
            s = ++star_s;
            continue;
        }
        return false;
    }
    while (t < n && tokens[t].kind == Token::Kind::any_run) ++t;
    return t == n;
}

}  // namespace

// "a*b" becomes "a[*]b". parse_class turns such classes back into literals, so escaped text still
// counts towards the literal prefix.
std::string escape_glob(std::string_view path) {
    std::string out;
    out.reserve(path.size());
    for (char c : path) {
        if (c == '*' || c == '?' || c == '[' || c == ']') {
            out.push_back('[');
            out.push_back(c);
            out.push_back(']');
        } else {
            out.push_back(c);
        }
    }
    return out;
}

PathPattern::PathPattern(std::string_view pattern) : text_(pattern) {
    for (auto s : split_path(pattern)) segments_.push_back(compile_segment(s));
    bool literal_run = true;
    for (std::size_t i = 0; i < segments_.size(); ++i) {
        const auto& seg = segments_[i];
        has_globstar_ |= seg.globstar;
        if (!literal_run) continue;
        bool literal = !seg.globstar;
        for (const auto& t : seg.tokens) literal &= t.kind == Token::Kind::literal;
        if (!literal) {
            literal_run = false;
            continue;
        }
        if (i > 0) literal_prefix_.push_back('/');
        for (const auto& t : seg.tokens) literal_prefix_.push_back(t.literal);
    }
}

bool PathPattern::matches(std::string_view path) const { return matches_split(path, split_path(path)); }

bool PathPattern::matches_split(std::string_view path, const std::vector<std::string_view>& segs) const {
    if (!path.starts_with(literal_prefix_)) return false;
    // The prefix must end at a segment border, so "/home/ann" does not take "/home/anna".
    if (!literal_prefix_.empty() && path.size() > literal_prefix_.size() && path[literal_prefix_.size()] != '/')
        return false;
    const std::size_t P = segments_.size(), S = segs.size();
    if (!has_globstar_) {
        if (P != S) return false;
        for (std::size_t i = 0; i < P; ++i)
            if (!segment_matches(segments_[i], segs[i])) return false;
        return true;
    }
    // memo[pi * (S + 1) + si]: 0 unknown, 1 false, 2 true.
    thread_local std::vector<std::uint8_t> memo;
    memo.assign((P + 1) * (S + 1), 0);
    auto match = [&](auto& self, std::size_t pi, std::size_t si) -> bool {
        // The table keeps its size during the search, so this reference stays valid across the
        // recursive calls. Remembering each pair avoids the repeated work that several "**" would
        // cause.
        auto& m = memo[pi * (S + 1) + si];
        if (m) return m == 2;
        bool r;
        if (pi == P) {
            r = si == S;
        } else if (segments_[pi].globstar) {
            r = self(self, pi + 1, si) ||
                (si < S && !(segs[si].size() > 0 && segs[si][0] == '.') && self(self, pi, si + 1));
        } else {
            r = si < S && segment_matches(segments_[pi], segs[si]) && self(self, pi + 1, si + 1);
        }
        m = r ? 2 : 1;
        return r;
    };
    return match(match, 0, 0);
}

bool glob_matches(std::string_view pattern, std::string_view path) { return PathPattern(pattern).matches(path); }

}  // namespace shell::scope
