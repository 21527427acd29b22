// The path and URL matching rules, one row per case.
#include <gtest/gtest.h>

#include "shell/scope/glob.hpp"
#include "shell/scope/url_pattern.hpp"

namespace shell::scope {
namespace {

// One row of a table: whether `text`, taken whole, matches `pattern`. The three table tests below
// share it for paths and URLs alike. Pattern and text have the same type, so a row with the two
// swapped still compiles; keep the pattern first.
struct Case {
    const char* pattern;
    const char* text;
    bool matches;
};

TEST(PathPattern, FollowsTheRule) {
    const Case cases[] = {
        // "*" and "?" stay inside one segment
        {"/a/*", "/a/b", true},
        {"/a/*", "/a/b/c", false},
        {"/a/*", "/a", false},
        {"/a/?", "/a/b", true},
        {"/a/?", "/a/bb", false},
        {"/a/x*y", "/a/xy", true},
        {"/a/x**y", "/a/xzzy", true},
        {"/a/x**y", "/a/x/y", false},
        // "**" spans whole segments, none included
        {"/a/**", "/a", true},
        {"/a/**", "/a/b/c/d", true},
        {"/a/**", "/ab", false},
        {"/a/**/b", "/a/b", true},
        {"/a/**/b", "/a/x/y/b", true},
        {"/a/**/*.sp.txt", "/a/z.sp.txt", true},
        {"/a/**/*.sp.txt", "/a/x/y/z.sp.txt", true},
        {"/a/**/*.sp.txt", "/a/x/y/z.sp.txtx", false},
        {"**/media/.*.part", "/h/p/media/.clip.mp4.part", true},
        {"**/media/.*.part", "/media/.x.part", true},
        {"**/media/.*.part", "/h/p/media/clip.part", false},
        {"**/media/.*.part", "/h/p/media/sub/.x.part", false},
        // a leading dot is matched only literally
        {"/a/*", "/a/.env", false},
        {"/a/?env", "/a/.env", false},
        {"/a/[.]env", "/a/.env", true},
        {"/a/.*", "/a/.env", true},
        {"/a/**", "/a/.ssh/id_rsa", false},
        {"/a/**", "/a/b/.git/config", false},
        {"/a/**/x", "/a/.hidden/x", false},
        {"/a/*", "/a/..", false},
        {"/a/**", "/a/../etc/passwd", false},
        {"/a/*/c", "/a/./c", false},
        {"/a/*.txt", "/a/b.c.txt", true},
        // escapes
        {"/a/[*]b", "/a/*b", true},
        {"/a/[*]b", "/a/xb", false},
        {"/a/[?]", "/a/?", true},
        {"/a/[?]", "/a/x", false},
        {"/a/[[]x[]]", "/a/[x]", true},
        {"/a/[[]x[]]", "/a/x", false},
        // classes
        {"/a/[a-c]", "/a/b", true},
        {"/a/[a-c]", "/a/d", false},
        {"/a/[!a-c]", "/a/d", true},
        {"/a/[^a-c]", "/a/b", false},
        {"/a/[", "/a/[", true},  // no well-formed class: a plain "["
        // bytes, case-sensitive
        {"/A/*", "/a/b", false},
        {"/", "/", true},
        {"/a", "/a/", false},
    };
    // EXPECT lets the remaining rows run after a failure. The rows share this one line, so the
    // printed pattern and text are what identifies the failing one.
    for (const auto& c : cases) EXPECT_EQ(glob_matches(c.pattern, c.text), c.matches) << c.pattern << " ~ " << c.text;
}

// Checks both directions of escape_glob: the result must still match the path it came from, and
// must have lost the wildcard meaning of that path's characters.
TEST(PathPattern, EscapedPathMatchesOnlyItself) {
    // Holds the four special characters. Used as a pattern without escaping, "[ir]" would stand
    // for one letter and "*" for a run of characters.
    const std::string path = "/t/we[ir]d/*?x";
    const std::string escaped = escape_glob(path);
    // Each special character is wrapped in a class of its own: "[" becomes "[[]", "]" becomes
    // "[]]", "*" becomes "[*]". Slashes and letters stay as they are, so the segments keep their
    // bounds.
    EXPECT_EQ(escaped, "/t/we[[]ir[]]d/[*][?]x");
    EXPECT_TRUE(glob_matches(escaped, path));
    // A star left unescaped would accept the "a" here.
    EXPECT_FALSE(glob_matches(escaped, "/t/we[ir]d/a?x"));
    EXPECT_FALSE(glob_matches(escaped, "/t/wird/*?x"));
    EXPECT_TRUE(glob_matches(escaped + "/**", path + "/deep/file"));
}

TEST(UrlPattern, FollowsTheRule) {
    const Case cases[] = {
        // "https://*" is every https URL on the default port, any path
        {"https://*", "https://api.openai.com/v1/chat/completions?stream=1", true},
        {"https://*", "https://example.com", true},
        {"https://*", "https://example.com:443/x", true},
        {"https://*", "https://example.com:8443/x", false},
        {"https://*", "http://example.com/", false},
        {"https://*:*", "https://example.com:8443/x", true},
        {"https://*:*", "https://example.com/x", true},
        {"http://localhost", "http://localhost/x", true},
        {"http://localhost", "http://localhost:5173/", false},
        {"http://localhost:11434", "http://localhost:11434/api/tags", true},
        {"http://localhost:11434", "http://localhost:11435/", false},
        {"https://*:11434", "https://gpu-box.lan:11434/", true},
        {"http://localhost:*", "http://localhost:3000/cb", true},
        {"http://*:8188", "http://127.0.0.1:8188/view", true},
        {"http://*:8188", "http://127.0.0.1/view", false},
        {"http://[::1]:*", "http://[::1]:9000/", true},
        // hosts are compared as hosts, never through the path
        {"https://api.trello.com/*", "https://api.trello.com/1/boards", true},
        {"https://api.trello.com/*", "https://api.trello.com.evil.net/1", false},
        {"https://*.googleusercontent.com/*", "https://lh3.googleusercontent.com/a/b", true},
        {"https://*.googleusercontent.com/*", "https://googleusercontent.com/a", false},
        {"https://*.googleusercontent.com/*", "https://evil.net/x.googleusercontent.com/a", false},
        {"https://*.googleusercontent.com/*", "https://evil.net?.googleusercontent.com/a", false},
        {"https://api.openai.com", "https://api.openai.com@evil.net/", false},
        {"https://api.openai.com", "https://user@api.openai.com/v1", true},
        {"https://api.openai.com", "HTTPS://API.OpenAI.com/v1", true},
        // a path pattern covers path and query; "*" crosses "/"
        {"https://api.quillmark.app/auth/*", "https://api.quillmark.app/auth/callback?code=1", true},
        {"https://api.quillmark.app/auth/*", "https://api.quillmark.app/other", false},
        {"https://h.com/a", "https://h.com/a#top", true},
        {"https://h.com/a", "https://h.com/a/b", false},
        {"https://h.com/*", "https://h.com", true},
        // "*" appended to a host
        {"https://quillmark.app*", "https://quillmark.app/pricing", true},
        {"https://quillmark.app*", "https://quillmark.app.evil.net/", true},
        // opaque schemes
        {"mailto:*", "mailto:ann@example.com", true},
        {"mailto:*", "MAILTO:ann@example.com", true},
        {"tel:*", "sms:+100", false},
        {"tel:*", "tel://+100", false},
        // not URLs
        {"https://*", "not a url", false},
        {"https://*", "https:///path", false},
        {"https://*", "https://exa mple.com/", false},
        {"https://*", "https://example.com:99999/", false},
        {"https://*", "", false},
    };
    // The text goes in unparsed, so the rows that are no URL also show that `matches` answers
    // false for them.
    for (const auto& c : cases) EXPECT_EQ(UrlPattern(c.pattern).matches(c.text), c.matches) << c.pattern << " ~ " << c.text;
}

// The URL is read as the browser reads it before the unchanged rule runs.
TEST(UrlPattern, ReadsTheUrlAsTheBrowserDoes) {
    const Case cases[] = {
        // IPv4 in the number forms a browser accepts
        {"http://127.0.0.1:*", "http://0x7f.1:8188/view", true},
        {"http://127.0.0.1:*", "http://2130706433:8188/", true},
        {"https://api.trello.com/*", "https://0x7f.1/1/boards", false},
        // dot segments go before the path is compared
        {"https://h.com/public/*", "https://h.com/public/../private/key", false},
        {"https://h.com/private/*", "https://h.com/public/../private/key", true},
        {"https://h.com/b", "https://h.com/a/./../b", true},
        // backslashes are slashes in special schemes
        {"https://h.com/a/*", "https://h.com\\a\\b", true},
        {"https://api.trello.com/*", "https://api.trello.com\\.evil.net/", true},
        // an explicit default port is dropped; a trailing dot stays part of the name
        {"https://h.com", "https://h.com:443/", true},
        {"https://h.com", "https://h.com./", false},
    };
    for (const auto& c : cases) EXPECT_EQ(UrlPattern(c.pattern).matches(c.text), c.matches) << c.pattern << " ~ " << c.text;
    // ".." removes the segment before it, here "%7e", which leaves "/a/b". The "%20" in the query
    // stays encoded.
    auto u = parse_url("https://H.com/a/%7e/../b?x=%20");
    ASSERT_TRUE(u);
    EXPECT_EQ(u->host, "h.com");
    EXPECT_EQ(u->path_and_query, "/a/b?x=%20");
}

TEST(UrlPattern, ParsesTheParts) {
    // Scheme and host come out in lower case, the user info stays out of the host, and the
    // fragment is cut from path_and_query.
    auto u = parse_url("HTTP://User:pw@Example.COM:8080/a/b?q=1#frag");
    ASSERT_TRUE(u);
    EXPECT_EQ(u->scheme, "http");
    EXPECT_EQ(u->host, "example.com");
    EXPECT_EQ(u->port, 8080);
    EXPECT_EQ(u->path_and_query, "/a/b?q=1");
    // A URL with a query but no path gets "/" in front of the query, so path patterns can rely on
    // a leading slash.
    auto q = parse_url("https://h.com?x=1");
    ASSERT_TRUE(q);
    EXPECT_EQ(q->path_and_query, "/?x=1");
    EXPECT_EQ(parse_url("relative/path").error(), "invalid url");
}

}  // namespace
}  // namespace shell::scope
