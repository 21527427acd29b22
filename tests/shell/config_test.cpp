// The configuration's URL reader: the parts the browser would read from a
// configured URL, and the configuration's own error texts for each kind of
// fault the parser finds.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "app_config/app_config.hpp"
#include "app_config/frontend_assets.hpp"
#include "shell/config.hpp"

namespace shell {
namespace {

// Feeds texts to parse_url and compares either the normalized parts or the complete error text.
// The accepted rows show what normalizing does to case, default ports, dot segments, spaces and
// number-like hosts; the refused rows show which fault is reported for which text. The last test
// reads the development URL out of the application's generated context, where it is already
// parsed.
TEST(ConfigUrl, ReadsThePartsTheBrowserSees) {
    struct Case {
        std::string text, scheme, host, path;
        std::optional<std::uint16_t> port;
    };
    // Query and fragment stay in `path`, and an IPv6 host keeps its brackets. In "0x7f.1" the hex
    // part is 127 and the last part fills the remaining three bytes, giving 127.0.0.1.
    const Case cases[] = {
        {"http://localhost:1420/", "http", "localhost", "/", 1420},
        {"http://localhost:1420", "http", "localhost", "/", 1420},
        {"HTTPS://Example.COM/a/b", "https", "example.com", "/a/b", std::nullopt},
        // The scheme's default port is no port, as in the browser.
        {"http://localhost:80/x", "http", "localhost", "/x", std::nullopt},
        {"https://h.test:8443/a/../b/./c?q=1#top", "https", "h.test", "/b/c?q=1#top", 8443},
        {"http://127.0.0.1:5173/", "http", "127.0.0.1", "/", 5173},
        {"http://0x7f.1:5173/", "http", "127.0.0.1", "/", 5173},
        {"http://[::1]:1420/app", "http", "[::1]", "/app", 1420},
        {"http://h.test/a b", "http", "h.test", "/a%20b", std::nullopt},
        {"custom+x://host/p", "custom+x", "host", "/p", std::nullopt},
    };
    for (const auto& c : cases) {
        auto url = parse_url(c.text);
        // The message, and with it `error()`, is evaluated only when the assertion fails, which is
        // the only time there is an error to read.
        ASSERT_TRUE(url) << c.text << ": " << url.error();
        EXPECT_EQ(url->scheme, c.scheme) << c.text;
        EXPECT_EQ(url->host, c.host) << c.text;
        EXPECT_EQ(url->path, c.path) << c.text;
        EXPECT_EQ(url->port, c.port) << c.text;
    }
}

TEST(ConfigUrl, FaultsKeepTheConfigurationsTexts) {
    struct Case {
        std::string text, error;
    };
    // Without "://", or with nothing before it, a text counts as relative; otherwise all that
    // precedes it is the scheme, so "a:b" is a bad scheme. Ports are plain decimal up to 65535,
    // although hosts may use hex. User names are refused as part of the host. Each message ends
    // with the text as it was given.
    const Case cases[] = {
        {"localhost:1420", "relative URL without a base: localhost:1420"},
        {"/index.html", "relative URL without a base: /index.html"},
        {"://h/", "relative URL without a base: ://h/"},
        {"", "relative URL without a base: "},
        {"1http://h/", "invalid scheme in URL: 1http://h/"},
        {"ht tp://h/", "invalid scheme in URL: ht tp://h/"},
        {"a:b://h/", "invalid scheme in URL: a:b://h/"},
        {"http://h:65536/", "invalid port number in URL: http://h:65536/"},
        {"http://h:0x1/", "invalid port number in URL: http://h:0x1/"},
        {"http://h:12ab/", "invalid port number in URL: http://h:12ab/"},
        {"http://:1420/", "empty host in URL: http://:1420/"},
        {"file:///etc/passwd", "empty host in URL: file:///etc/passwd"},
        {"http://a b/", "invalid host in URL: http://a b/"},
        {"http://user@h/", "invalid host in URL: http://user@h/"},
        {"http://user:pw@h/", "invalid host in URL: http://user:pw@h/"},
        {"http://h%00/", "invalid host in URL: http://h%00/"},
        {"http://999.1.1.1/", "invalid host in URL: http://999.1.1.1/"},
        {"http://[::1/", "invalid host in URL: http://[::1/"},
    };
    for (const auto& c : cases) {
        auto url = parse_url(c.text);
        ASSERT_FALSE(url) << c.text;
        EXPECT_EQ(url.error(), c.error) << c.text;
    }
}

TEST(ConfigUrl, TheApplicationsDevelopmentUrlReads) {
    const Context ctx = quill::app_config::build_generated_context(quill::app_config::asset_table());
    const Url& dev = ctx.config.build.dev_url;
    EXPECT_EQ(dev.scheme, "http");
    EXPECT_EQ(dev.host, "localhost");
    EXPECT_EQ(dev.port, std::optional<std::uint16_t>(1420));
    EXPECT_EQ(dev.path, "/");
}

}  // namespace
}  // namespace shell
