// Path patterns of the file-system scopes, and the escaping that turns a
// path into a pattern that matches exactly that path.
//
// The matching rule. A pattern and a path are both split at "/" into
// segments (an absolute path begins with an empty segment) and matched
// whole, segment against segment:
//   - "*" matches any run of characters inside one segment, possibly none;
//     "?" matches one character; "[abc]", "[a-z]" and "[!a]" (or "[^a]")
//     match one character of, or not of, the class. None of them crosses
//     "/", so "/a/*" matches "/a/b" and not "/a/b/c".
//   - "**" as a whole segment matches zero or more whole segments, so
//     "/a/**" matches "/a", "/a/b" and "/a/b/c", and "**/media/x" matches
//     "/any/depth/media/x". Inside a longer segment ("a**b") it acts as "*".
//   - A leading dot is matched only literally: no wildcard matches a "." at
//     the start of a segment. "/a/*" does not match "/a/.env", "/a/**" does
//     not reach "/a/.ssh/key", "/a/.*" matches "/a/.env"; and since "." and
//     ".." begin with a dot, no wildcard ever matches them.
//   - "[*]", "[?]", "[[]" and "[]]" stand for the character itself; that is
//     how escape_glob writes those four characters of a path.
//   - Everything else compares byte for byte (case-sensitive). A "[" that
//     opens no well-formed class is an ordinary character.
//
// Thread-safe: a compiled pattern is immutable.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace shell::scope {

// Writes "*", "?", "[" and "]" as "[*]", "[?]", "[[]" and "[]]", so the
// result matches `path` and nothing else.
std::string escape_glob(std::string_view path);

class PathPattern {
public:
    // Never fails: every text is a pattern under the rule above.
    explicit PathPattern(std::string_view pattern);

    bool matches(std::string_view path) const;
    // The same for a path already split at "/" (split_path), so that one
    // split serves many patterns.
    bool matches_split(std::string_view path, const std::vector<std::string_view>& segments) const;
    const std::string& text() const { return text_; }

    struct Token {
        enum class Kind : std::uint8_t { literal, any_one, any_run, char_class };
        Kind kind;
        char literal = 0;
        bool negated = false;
        std::string ranges;  // pairs of bytes: lo, hi
    };
    struct Segment {
        bool globstar = false;  // the whole segment is "**"
        std::vector<Token> tokens;
    };

private:
    std::string text_;
    std::vector<Segment> segments_;
    // The leading segments made of literals only, joined by "/": a path that
    // does not begin with it (followed by its end or "/") cannot match.
    std::string literal_prefix_;
    bool has_globstar_ = false;
};

std::vector<std::string_view> split_path(std::string_view path);

// True when `pattern` matches `path` (compiles the pattern each time).
bool glob_matches(std::string_view pattern, std::string_view path);

}  // namespace shell::scope
