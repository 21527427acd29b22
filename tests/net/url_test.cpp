// The URL parser against browser behaviour: each row is what a WHATWG URL
// parser gives for the input (href and host), or a failure.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "net/url.hpp"

namespace {

using quill::net::HostKind;
using quill::net::parse_url;
using quill::net::Url;

struct Row {
    const char* input;
    std::optional<const char*> base;
    std::optional<const char*> href;  // none: parsing fails
    std::optional<const char*> host;
};

const Row rows[] = {
    {"https://EXAMPLE.com/a", std::nullopt, "https://example.com/a", "example.com"},
    {"https://0x7f.1/", std::nullopt, "https://127.0.0.1/", "127.0.0.1"},
    {"https://0x7F000001/", std::nullopt, "https://127.0.0.1/", "127.0.0.1"},
    {"https://2130706433/", std::nullopt, "https://127.0.0.1/", "127.0.0.1"},
    {"https://017700000001/", std::nullopt, "https://127.0.0.1/", "127.0.0.1"},
    {"https://127.1/", std::nullopt, "https://127.0.0.1/", "127.0.0.1"},
    {"https://127.0.0.1./", std::nullopt, "https://127.0.0.1/", "127.0.0.1"},
    {"https://1.2.3.09/", std::nullopt, std::nullopt, std::nullopt},
    {"https://1.2.3.4.5/", std::nullopt, std::nullopt, std::nullopt},
    {"https://256.0.0.1/", std::nullopt, std::nullopt, std::nullopt},
    {"https://1.256/", std::nullopt, "https://1.0.1.0/", "1.0.1.0"},
    {"https://4294967296/", std::nullopt, std::nullopt, std::nullopt},
    {"https://4294967295/", std::nullopt, "https://255.255.255.255/", "255.255.255.255"},
    {"https://0x100000000/", std::nullopt, std::nullopt, std::nullopt},
    {"https://foo.0x/", std::nullopt, std::nullopt, std::nullopt},
    {"https://foo.09/", std::nullopt, std::nullopt, std::nullopt},
    {"https://example.com.09x/", std::nullopt, "https://example.com.09x/", "example.com.09x"},
    {"https://0x/", std::nullopt, "https://0.0.0.0/", "0.0.0.0"},
    {"https://1.2.3.4.5./", std::nullopt, std::nullopt, std::nullopt},
    {"https://1.2.3.4../", std::nullopt, "https://1.2.3.4../", "1.2.3.4.."},
    {"https://08/", std::nullopt, std::nullopt, std::nullopt},
    {"https://0x7f.0.0.0x1/", std::nullopt, "https://127.0.0.1/", "127.0.0.1"},
    {"https://[::1]/", std::nullopt, "https://[::1]/", "[::1]"},
    {"https://[0:0:0:0:0:0:0:1]/", std::nullopt, "https://[::1]/", "[::1]"},
    {"https://[::ffff:127.0.0.1]/", std::nullopt, "https://[::ffff:7f00:1]/", "[::ffff:7f00:1]"},
    {"https://[::ffff:127.0.0.1]:443/", std::nullopt, "https://[::ffff:7f00:1]/", "[::ffff:7f00:1]"},
    {"https://[1:2:3:4:5:6:7:8:9]/", std::nullopt, std::nullopt, std::nullopt},
    {"https://[::1/", std::nullopt, std::nullopt, std::nullopt},
    {"https://[2001:db8::1]:8443/x", std::nullopt, "https://[2001:db8::1]:8443/x", "[2001:db8::1]"},
    {"https://[2001:db8:0:0:1:0:0:1]/", std::nullopt, "https://[2001:db8::1:0:0:1]/", "[2001:db8::1:0:0:1]"},
    {"https://[::1]x/", std::nullopt, std::nullopt, std::nullopt},
    {"https://[1::2::3]/", std::nullopt, std::nullopt, std::nullopt},
    {"https://[::127.0.0.01]/", std::nullopt, std::nullopt, std::nullopt},
    {"https://user:pass@hub.example/x", std::nullopt, "https://user:pass@hub.example/x", "hub.example"},
    {"https://a@b@hub.example/", std::nullopt, "https://a%40b@hub.example/", "hub.example"},
    {"https://evil.com\\@hub.example/", std::nullopt, "https://evil.com/@hub.example/", "evil.com"},
    {"https://hub.example:443/", std::nullopt, "https://hub.example/", "hub.example"},
    {"https://hub.example:8080/", std::nullopt, "https://hub.example:8080/", "hub.example"},
    {"https://hub.example:65536/", std::nullopt, std::nullopt, std::nullopt},
    {"https://hub.example:12a/", std::nullopt, std::nullopt, std::nullopt},
    {"https://hub.example:/", std::nullopt, "https://hub.example/", "hub.example"},
    {"HTTPS://Hub.Example/", std::nullopt, "https://hub.example/", "hub.example"},
    {" https://hub.example/ \n", std::nullopt, "https://hub.example/", "hub.example"},
    {"https://hu\tb.example/", std::nullopt, "https://hub.example/", "hub.example"},
    {"https:hub.example/x", std::nullopt, "https://hub.example/x", "hub.example"},
    {"https:///hub.example/x", std::nullopt, "https://hub.example/x", "hub.example"},
    {"https://hub.example/a/../b/./c", std::nullopt, "https://hub.example/b/c", "hub.example"},
    {"https://hub.example/%2e%2E/x", std::nullopt, "https://hub.example/x", "hub.example"},
    {"https://", std::nullopt, std::nullopt, std::nullopt},
    {"https://user@/", std::nullopt, std::nullopt, std::nullopt},
    {"/relative", std::nullopt, std::nullopt, std::nullopt},
    {"//other.example/x", "https://hub.example/a", "https://other.example/x", "other.example"},
    {"/b?c", "https://hub.example/a", "https://hub.example/b?c", "hub.example"},
    {"../up", "https://hub.example/a/b/c", "https://hub.example/a/up", "hub.example"},
    {"?q", "https://hub.example/a/b", "https://hub.example/a/b?q", "hub.example"},
    {"#frag", "https://hub.example/a?q", "https://hub.example/a?q#frag", "hub.example"},
    {"https://B\xc3\x9c" "CHER.example/", std::nullopt, "https://xn--bcher-kva.example/", "xn--bcher-kva.example"},
    {"https://xn--bcher-kva.example/", std::nullopt, "https://xn--bcher-kva.example/", "xn--bcher-kva.example"},
    {"https://ex%41mple.com/", std::nullopt, "https://example.com/", "example.com"},
    {"https://ex%2Fample.com/", std::nullopt, std::nullopt, std::nullopt},
    {"https://a b.com/", std::nullopt, std::nullopt, std::nullopt},
    {"https://%30x7f.1/", std::nullopt, "https://127.0.0.1/", "127.0.0.1"},
    {"https://hub.example/p a t h?q u#f r", std::nullopt, "https://hub.example/p%20a%20t%20h?q%20u#f%20r", "hub.example"},
    {"https://hub.example/?'", std::nullopt, "https://hub.example/?%27", "hub.example"},
    {"mailto:a@b", std::nullopt, "mailto:a@b", ""},
    {"http://hub.example:80/", std::nullopt, "http://hub.example/", "hub.example"},
    {"foo://Host/x", std::nullopt, "foo://Host/x", "Host"},
    {"https://localhost./", std::nullopt, "https://localhost./", "localhost."},
    {"file:///etc/passwd", std::nullopt, "file:///etc/passwd", ""},
    {"https://hub.example./x", std::nullopt, "https://hub.example./x", "hub.example."},
    {"https://1.2.3.4:99999/", std::nullopt, std::nullopt, std::nullopt},
    {"https://hub.example\\a\\b", std::nullopt, "https://hub.example/a/b", "hub.example"},
    {"https://hub.example:00000443/", std::nullopt, "https://hub.example/", "hub.example"},
    {"ftp://h:21/", std::nullopt, "ftp://h/", "h"},
    {"wss://h:443/", std::nullopt, "wss://h/", "h"},
    {"https://a%2540b@h/", std::nullopt, "https://a%2540b@h/", "h"},
    {"https://hub.example/\xc3\xa9" "", std::nullopt, "https://hub.example/%C3%A9", "hub.example"},
    {"https:\\\\hub.example\\x", std::nullopt, "https://hub.example/x", "hub.example"},
    {"http://[::1]:80/x", "https://b/", "http://[::1]/x", "[::1]"},
    {"https://h/a?b#c#d", std::nullopt, "https://h/a?b#c#d", "h"},
    {"https://xn--/", std::nullopt, std::nullopt, std::nullopt},
    {"https://h:1:2/", std::nullopt, std::nullopt, std::nullopt},
    {"https://h/%zz", std::nullopt, "https://h/%zz", "h"},
    {"non-spec:/.//p", std::nullopt, "non-spec:/.//p", ""},
};

TEST(UrlParse, MatchesTheStandardTable) {
    for (const Row& row : rows) {
        SCOPED_TRACE(row.input);
        std::optional<Url> base;
        if (row.base) {
            auto b = parse_url(*row.base);
            ASSERT_TRUE(b.has_value()) << b.error();
            base = *b;
        }
        auto url = parse_url(row.input, base ? &*base : nullptr);
        if (!row.href) {
            EXPECT_FALSE(url.has_value()) << "parsed as " << url->href();
            continue;
        }
        ASSERT_TRUE(url.has_value()) << url.error();
        EXPECT_EQ(url->href(), *row.href);
        EXPECT_EQ(url->host_text(), *row.host);
    }
}

TEST(UrlParse, HostKindsAndAddresses) {
    struct Case {
        const char* input;
        HostKind kind;
        const char* address;  // the IP as text, "" for none
    };
    const Case cases[] = {
        {"https://0x7f.1/", HostKind::ipv4, "127.0.0.1"},
        {"https://%30x7f.1/", HostKind::ipv4, "127.0.0.1"},
        {"https://[::ffff:10.0.0.1]/", HostKind::ipv6, "::ffff:10.0.0.1"},
        {"https://hub.example./", HostKind::domain, ""},
        {"https://1.2.3.4../", HostKind::domain, ""},
        {"foo://Host/", HostKind::opaque, ""},
        {"file:///x", HostKind::empty, ""},
        {"mailto:a@b", HostKind::none, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        auto url = parse_url(c.input);
        ASSERT_TRUE(url.has_value()) << url.error();
        EXPECT_EQ(url->host_kind, c.kind);
        EXPECT_EQ(url->ip ? quill::net::to_string(*url->ip) : std::string(), c.address);
    }
}

TEST(UrlParse, UserinfoPortAndWireForm) {
    auto url = parse_url("https://us%20er:p%40ss@Hub.Example:8443/a/b?q=1#frag");
    ASSERT_TRUE(url.has_value()) << url.error();
    EXPECT_EQ(url->username, "us%20er");
    EXPECT_EQ(url->password, "p%40ss");
    EXPECT_EQ(url->port, 8443);
    EXPECT_EQ(url->port_or_default(), 8443);
    EXPECT_EQ(url->href_without_fragment(), "https://us%20er:p%40ss@hub.example:8443/a/b?q=1");

    auto plain = parse_url("https://hub.example:443/x");
    ASSERT_TRUE(plain.has_value());
    EXPECT_FALSE(plain->port.has_value());
    EXPECT_EQ(plain->port_or_default(), 443);
}

TEST(UrlParse, FailuresSayWhatIsWrong) {
    struct Case {
        const char* input;
        const char* message;
    };
    const Case cases[] = {
        {"/relative", "relative URL without a base"},
        {"https://", "empty host"},
        {"https://1.2.3.09/", "invalid IPv4 address"},
        {"https://[1::2::3]/", "invalid IPv6 address"},
        {"https://hub.example:65536/", "invalid port number"},
        {"https://a b.com/", "invalid domain character"},
    };
    for (const auto& c : cases) {
        auto url = parse_url(c.input);
        ASSERT_FALSE(url.has_value()) << c.input;
        EXPECT_EQ(url.error(), c.message) << c.input;
    }
}

}  // namespace
