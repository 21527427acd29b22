// The frame's pure rules: who may call, identifiers, text checks.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <set>

#include "core/utf8.hpp"
#include "local_server/access.hpp"
#include "local_server/text.hpp"
#include "local_server/uuid.hpp"

namespace quill::local_server {
namespace {

const shell::PageOrigin k_page{"quill", "localhost"};
// No server listens here: the number is only compared with the Host header. The host strings below
// spell 4711 out as text, so change both together.
constexpr std::uint16_t k_port = 4711;

struct OriginCase {
    const char* origin;
    bool allowed;
};

TEST(OriginRule, LocalHostsAndThePageOnly) {
    const OriginCase cases[] = {
        {"http://localhost:1420", true},       // a local development server
        {"http://127.0.0.1", true},
        {"http://127.0.0.1:8080/path", true},
        {"http://[::1]:9000", true},
        {"quill://localhost", true},           // the application's own page
        {"quill://anything/at/all", true},
        {"null", false},                       // no "://"
        {"http://127.0.0.1.evil.example", false},
        {"http://LOCALHOST", false},           // compared byte for byte
        {"https://example.com", false},
        {"http://localhost.example.com", false},
        {"file://", false},
        {"http://[::2]:80", false},
        {"quillx://localhost", true},          // host localhost, whatever the scheme
        {"quillx://evil", false},
    };
    for (const auto& c : cases) EXPECT_EQ(origin_allowed(c.origin, k_page), c.allowed) << c.origin;
}

// Here the origin's scheme is http, not the page's quill, so it can pass only because its host
// equals the page's host. The second check shows that this host is not taken as a prefix either.
TEST(OriginRule, ThePageHostCountsWhenTheShellServesUnderOne) {
    const shell::PageOrigin page{"quill", "quill.localhost"};
    EXPECT_TRUE(origin_allowed("http://quill.localhost", page));
    EXPECT_FALSE(origin_allowed("http://quill.localhost.evil", page));
}

struct HostCase {
    const char* host;
    bool allowed;
};

// The Host value must equal a loopback name, a colon and the port in plain decimal. Nothing is
// trimmed or normalised: a trailing space or a leading zero in the port is enough to refuse it.
TEST(HostRule, TheLoopbackNamesWithTheServersPortOnly) {
    const HostCase cases[] = {
        {"127.0.0.1:4711", true},
        {"localhost:4711", true},
        {"evil.example:4711", false},      // a page that rebound its name to 127.0.0.1
        {"evil.example", false},
        {"127.0.0.1:4712", false},         // another port: a relay or a forward
        {"127.0.0.1", false},              // no port
        {"localhost", false},
        {"127.0.0.1:04711", false},        // byte for byte
        {"LOCALHOST:4711", false},
        {"127.0.0.1:4711.evil.example", false},
        {"[::1]:4711", false},             // the server listens on 127.0.0.1 only
        {"127.0.0.1:4711 ", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(host_allowed(c.host, k_port), c.allowed) << c.host;
}

// check_caller returns nullopt to let a request through, or the HTTP status to refuse it with. The
// status tells which rule decided: 403 for Host or Origin, 401 for the token.
TEST(AccessCheck, HostBeforeTokenAndOrigin) {
    const std::string token = new_uuid_v4();
    const std::string auth = "Bearer " + token;
    auto request = [&](std::vector<std::pair<std::string, std::string>> headers) {
        Request r;
        r.headers = std::move(headers);
        return r;
    };
    EXPECT_EQ(check_caller(request({{"host", "127.0.0.1:4711"}, {"authorization", auth}}), token, k_port, k_page,
                           TokenForm::exact),
              std::nullopt);
    // A correct token does not make up for a foreign Host.
    EXPECT_EQ(check_caller(request({{"host", "rebound.example:4711"}, {"authorization", auth}}), token, k_port,
                           k_page, TokenForm::exact),
              403u);
    // Refused for its Host even without a token (which would be 401).
    EXPECT_EQ(check_caller(request({{"host", "rebound.example:4711"}}), token, k_port, k_page, TokenForm::exact),
              403u);
    // Without a Host (HTTP/1.0) the other rules decide.
    EXPECT_EQ(check_caller(request({{"authorization", auth}}), token, k_port, k_page, TokenForm::exact),
              std::nullopt);
}

struct TokenCase {
    const char* authorization;  // nullptr: no header
    TokenForm form;
    bool passes;
};

// Both forms need the scheme spelled "Bearer" and one space after it; they differ in what they do
// with the rest. With two spaces the rest is a space and the token: exact compares it as it is and
// fails, trimmed drops the space and matches. A tab in place of the first space fails even when
// trimmed.
TEST(TokenRule, ExactSchemeSameBytes) {
    const std::string token = "3f1c2a9e-07d4-4b6a-9c1e-5b2f8d0a7e43";
    // These strings must outlive the table below, which keeps only their c_str() pointers.
    const std::string good = "Bearer " + token;
    const std::string two_spaces = "Bearer  " + token;
    const std::string trailing = "Bearer " + token + " ";
    const std::string lower = "bearer " + token;
    const std::string glued = "Bearer" + token;
    const std::string basic = "Basic " + token;
    // One byte too many here and one too few in the next string, so a comparison that stopped at
    // the shorter length would wrongly pass.
    const std::string longer = good + "0";
    const std::string shorter = good.substr(0, good.size() - 1);
    const std::string tab = "Bearer\t" + token;
    const TokenCase cases[] = {
        {good.c_str(), TokenForm::exact, true},        {good.c_str(), TokenForm::trimmed, true},
        {two_spaces.c_str(), TokenForm::exact, false}, {two_spaces.c_str(), TokenForm::trimmed, true},
        {trailing.c_str(), TokenForm::exact, false},   {trailing.c_str(), TokenForm::trimmed, true},
        {lower.c_str(), TokenForm::exact, false},      {glued.c_str(), TokenForm::trimmed, false},
        {basic.c_str(), TokenForm::exact, false},      {longer.c_str(), TokenForm::exact, false},
        {shorter.c_str(), TokenForm::exact, false},    {tab.c_str(), TokenForm::trimmed, false},
        {"Bearer ", TokenForm::trimmed, false},        {nullptr, TokenForm::exact, false},
    };
    for (const auto& c : cases) {
        // A null pointer passed to bearer_matches means the header is absent, which is not the
        // same input as an empty value.
        const std::string value = c.authorization ? c.authorization : "";
        EXPECT_EQ(bearer_matches(c.authorization ? &value : nullptr, token, c.form), c.passes)
            << (c.authorization ? c.authorization : "(none)") << " form " << static_cast<int>(c.form);
    }
}

TEST(AccessCheck, OriginBeforeTokenAndNoTokenWhileStopped) {
    const std::string token = new_uuid_v4();
    auto request = [&](std::vector<std::pair<std::string, std::string>> headers) {
        Request r;
        r.headers = std::move(headers);
        return r;
    };
    const std::string auth = "Bearer " + token;
    // With neither Host nor Origin present, the token alone decides.
    EXPECT_EQ(check_caller(request({{"authorization", auth}}), token, k_port, k_page, TokenForm::exact), std::nullopt);
    EXPECT_EQ(check_caller(request({{"origin", "https://evil.example"}, {"authorization", auth}}), token, k_port, k_page,
                           TokenForm::exact),
              403u);
    // The token is missing as well, so 403 instead of 401 proves that the origin is judged first.
    EXPECT_EQ(check_caller(request({{"origin", "https://evil.example"}}), token, k_port, k_page, TokenForm::exact), 403u);
    // An allowed origin only moves the request on to the token rule, which then refuses it.
    EXPECT_EQ(check_caller(request({{"origin", "http://localhost:1420"}}), token, k_port, k_page, TokenForm::exact), 401u);
    // An origin that is not visible ASCII is not read, so the rule is skipped.
    EXPECT_EQ(check_caller(request({{"origin", "https://\x01vil"}, {"authorization", auth}}), token, k_port, k_page,
                           TokenForm::exact),
              std::nullopt);
    // A stopped server has no token: everything is 401.
    EXPECT_EQ(check_caller(request({{"authorization", auth}}), std::nullopt, std::nullopt, k_page, TokenForm::exact), 401u);
    // An empty credential must not count as equal to the token that is not there.
    EXPECT_EQ(check_caller(request({{"authorization", "Bearer "}}), std::nullopt, std::nullopt, k_page, TokenForm::exact), 401u);
}

TEST(ConstantTimeEqual, LengthAndBytes) {
    EXPECT_TRUE(constant_time_equal("", ""));
    EXPECT_TRUE(constant_time_equal("abc", "abc"));
    EXPECT_FALSE(constant_time_equal("abc", "abd"));
    EXPECT_FALSE(constant_time_equal("abc", "ab"));
    // The explicit length keeps the bytes after the NUL. Built from the bare literals, both views
    // would end at "a" and compare equal.
    EXPECT_FALSE(constant_time_equal(std::string_view("a\0c", 3), std::string_view("a\0d", 3)));
}

TEST(Uuid, VersionFourCanonicalTextAndFresh) {
    std::set<std::string> seen;
    for (int i = 0; i < 2000; ++i) {
        const std::string u = new_uuid_v4();
        ASSERT_TRUE(is_uuid_v4_text(u)) << u;
        seen.insert(u);
    }
    // The set drops duplicates, so one repeated id would leave fewer than 2000.
    EXPECT_EQ(seen.size(), 2000u);
    EXPECT_FALSE(is_uuid_v4_text("3F1C2A9E-07D4-4B6A-9C1E-5B2F8D0A7E43"));  // upper case
    EXPECT_FALSE(is_uuid_v4_text("3f1c2a9e-07d4-1b6a-9c1e-5b2f8d0a7e43"));  // version 1
}

// fork copies the parent's memory, including random bytes drawn but not yet used. If the child
// went on using them, both processes would hand out the same ids.
TEST(Uuid, AForkedChildDoesNotRepeatItsParentsIds) {
    (void)new_uuid_v4();  // this thread now holds random bytes in stock
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        const std::string u = new_uuid_v4();
        const ssize_t n = ::write(fds[1], u.data(), u.size());
        ::_exit(n == static_cast<ssize_t>(u.size()) ? 0 : 1);
    }
    ::close(fds[1]);
    char buf[64];
    // The parent has closed its own write end by now, so a child that dies without writing gives
    // end of file here instead of blocking the test.
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_EQ(n, 36);
    const std::string child(buf, 36);
    EXPECT_TRUE(is_uuid_v4_text(child)) << child;
    // This has to be the parent's first id since the fork: it would come from the same stocked
    // bytes as the child's first one, so a later id could differ and hide a repeat.
    EXPECT_NE(child, new_uuid_v4());
}

TEST(Utf8, WellFormedOnly) {
    struct Case {
        std::string bytes;
        bool ok;
    };
    // The refused sequences sit just outside the rules: E0 80 AF would decode to 2F, which fits in
    // one byte, ED A0 80 to D800, the first surrogate, and F4 90 80 80 to 110000, one past the
    // last code point.
    const Case cases[] = {
        {"plain ascii, long enough to take the fast path", true},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8e\xac", true},
        {"\xc0\x80", false},               // overlong NUL
        {"\xe0\x80\xaf", false},           // overlong
        {"\xed\xa0\x80", false},           // surrogate
        {"\xf4\x90\x80\x80", false},       // above U+10FFFF
        {"abc\xe2\x82", false},            // cut short
        {"\x80", false},                   // lone continuation
        {"12345678\xff", false},           // after a fast-path word
        {std::string("a\0b", 3), true},
    };
    for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.bytes), c.ok) << c.bytes;
}

TEST(TrimWhitespace, UnicodeWhiteSpaceAtBothEnds) {
    EXPECT_EQ(trim_unicode_white_space("  abc\t\n"), "abc");
    // The literal is split because a hex escape takes every hex digit that follows, so the "a"
    // would otherwise become part of \xa0. The space inside the text stays.
    EXPECT_EQ(trim_unicode_white_space("\xc2\xa0" "a b" "\xe3\x80\x80"), "a b");  // no-break space, ideographic space
    EXPECT_EQ(trim_unicode_white_space(" \xe2\x80\x83 "), "");                      // em space only
    // A two-byte letter comes back whole, since it is not white space.
    EXPECT_EQ(trim_unicode_white_space("\xc3\xa9"), "\xc3\xa9");
}

}  // namespace
}  // namespace quill::local_server
