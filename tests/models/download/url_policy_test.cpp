// Which URLs and redirect targets model downloads admit.
#include <gtest/gtest.h>

#include "models/url_policy.hpp"

namespace {

using namespace quill::models;

// The host names are fixed here, so the verdicts and error texts below depend on this fixture and
// not on default settings.
DownloadSettings settings() {
    DownloadSettings s;
    s.hub_host = "hub.example";
    s.site_host = "site.example";
    return s;
}

TEST(CheckDownloadUrl, Table) {
    struct Row {
        const char* url;
        bool custom;
        // A refused row holds just the end of the message: the host as the check reports it, plus
        // the closing parenthesis.
        const char* error;  // "" when admitted
    };
    // Each refusal starts with this text and names the hub host, even for rows with custom set.
    const char* const refused = "model downloads are restricted to hub.example (got ";
    const Row rows[] = {
        {"https://hub.example/m/resolve/main/a.gguf", false, ""},
        {"https://HUB.example/a.gguf", false, ""},
        {"https://cdn.hub.example/a.gguf", false, ""},
        {"https://a.b.hub.example/a.gguf", false, ""},
        {"https://evilhub.example/a.gguf", false, "evilhub.example)"},
        {"https://hub.example.evil.test/a.gguf", false, "hub.example.evil.test)"},
        {"https://site.example/words.txt", false, ""},
        {"https://www.site.example/words.txt", false, "www.site.example)"},
        {"http://hub.example/a.gguf", false, "hub.example)"},
        {"http://hub.example/a.gguf", true, "hub.example)"},
        {"ftp://hub.example/a.gguf", false, "hub.example)"},
        {"https://models.other.test/a.gguf", false, "models.other.test)"},
        {"https://models.other.test/a.gguf", true, ""},
        {"https://localhost/a.gguf", true, "localhost)"},
        {"https://localhost./a.gguf", true, "localhost.)"},
        {"https://x.localhost/a.gguf", true, "x.localhost)"},
        {"https://203.0.113.7/a.gguf", true, "203.0.113.7)"},
        {"https://0x7f.1/a.gguf", true, "127.0.0.1)"},
        {"https://[::1]/a.gguf", true, "[::1])"},
        {"https://[2001:db8::1]/a.gguf", true, "[2001:db8::1])"},
        {"https://evil.test\\@hub.example/a.gguf", false, "evil.test)"},
        {"https://user:pw@hub.example:8443/a.gguf", false, ""},
        {"mailto:x@hub.example", true, ")"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.url);
        auto url = check_download_url(row.url, row.custom, settings());
        if (row.error[0] == '\0') {
            // The streamed error is evaluated only when the expectation fails, so an admitted URL
            // never has its error read.
            EXPECT_TRUE(url.has_value()) << url.error();
        } else {
            // A fatal assertion is needed because the next line reads the error, which exists only
            // on refusal.
            ASSERT_FALSE(url.has_value());
            EXPECT_EQ(url.error(), std::string(refused) + row.error);
        }
    }
}

TEST(CheckDownloadUrl, UnparsableUrlNamesTheFault) {
    // Port 99999 is above the 16-bit limit of 65535, so parsing fails and the parser's reason is
    // reported in place of a host refusal.
    auto url = check_download_url("https://hub.example:99999/a.gguf", false, settings());
    ASSERT_FALSE(url.has_value());
    EXPECT_EQ(url.error(), "bad url: invalid port number");
    EXPECT_EQ(check_download_url("not a url", true, settings()).error(), "bad url: relative URL without a base");
}

TEST(IsHubHost, SubdomainsOnlyWithADot) {
    EXPECT_TRUE(is_hub_host("hub.example", settings()));
    EXPECT_TRUE(is_hub_host("cdn.hub.example", settings()));
    EXPECT_FALSE(is_hub_host("xhub.example", settings()));
    // This host contains ".hub.example" but does not end with it, so the match has to be anchored
    // at the end.
    EXPECT_FALSE(is_hub_host(".hub.examplex", settings()));
    EXPECT_FALSE(is_hub_host("", settings()));
}

TEST(RedirectTargetAllowed, Table) {
    struct Row {
        const char* url;
        bool custom;
        bool allowed;
    };
    const Row rows[] = {
        {"https://cdn.other.test/x", false, true},  // names are judged when resolved
        {"https://cdn.other.test/x", true, true},
        {"http://cdn.other.test/x", false, false},
        {"https://localhost/x", false, false},
        {"https://localhost./x", false, false},
        {"https://a.localhost../x", false, false},
        {"https://[::1]/x", false, false},
        {"https://[::ffff:127.0.0.1]/x", false, false},
        {"https://203.0.113.7/x", false, true},
        {"https://203.0.113.7/x", true, false},
        {"https://10.0.0.5/x", false, false},
        {"https://0xa000005/x", false, false},
        {"https://[2001:db8::1]/x", false, true},
        {"https://[2001:db8::1]/x", true, false},
        {"https://169.254.169.254/latest", false, false},
    };
    for (const Row& row : rows) {
        auto url = quill::net::parse_url(row.url);
        ASSERT_TRUE(url.has_value()) << row.url;
        EXPECT_EQ(redirect_target_allowed(*url, row.custom), row.allowed) << row.url;
    }
}

TEST(HostKey, TrailingDotsAndCase) {
    EXPECT_EQ(host_key("CDN.Hub.Example.."), "cdn.hub.example");
    EXPECT_EQ(host_key("hub.example"), "hub.example");
    // Trailing dots are all stripped, so a host made of dots alone becomes an empty key.
    EXPECT_EQ(host_key("..."), "");
}

TEST(CustomHostPermission, OnlyForCustomIds) {
    EXPECT_EQ(check_custom_host_permission("whisper-base", true).error(),
              "only a model you added can download from another host: whisper-base");
    // A false value here is a successful answer, not an error: the id matters only when the
    // permission is requested.
    EXPECT_EQ(check_custom_host_permission("whisper-base", false).value(), false);
    EXPECT_EQ(check_custom_host_permission("custom-mine", true).value(), true);
}

}  // namespace
