/*
 * Checks that version strings parse strictly and sort by precedence, and that a JSON release
 * record yields a version, URL and notes for one platform. Tables drive most of it: `order` parses
 * both strings of a row and reduces their comparison to a sign. The feed test builds its records
 * around the key `release_target()` returns, so the expected lookup follows the platform of the
 * build.
 */
#include <gtest/gtest.h>

#include "shell/plugins/updater/release_feed.hpp"
#include "shell/plugins/updater/version_order.hpp"

namespace {
using shell::plugins::compare_versions;
using shell::plugins::parse_version;

// Both strings must be ones `parse_version` accepts; malformed ones belong in the refusal test.
int order(std::string_view a, std::string_view b) {
    auto x = parse_version(a), y = parse_version(b);
    EXPECT_TRUE(x) << a;
    EXPECT_TRUE(y) << b;
    const auto c = compare_versions(*x, *y);
    return c < 0 ? -1 : c > 0 ? 1 : 0;
}

TEST(VersionOrder, PrecedenceTable) {
    // In "alpha-1" the hyphen belongs to the identifier, so it is compared as text with "alpha"
    // and, being longer, comes later. The 20-digit major is 2^64 - 1, which would sort below 1 if
    // it were read as signed.
    struct Row {
        std::string_view a, b;
        int expected;
    } rows[] = {
        {"0.38.91", "0.38.91", 0},
        {"0.38.91", "0.38.92", -1},
        {"0.38.91", "0.39.0", -1},
        {"0.38.91", "1.0.0", -1},
        {"0.9.0", "0.10.0", -1},                   // numbers, not text
        {"1.0.0-alpha", "1.0.0", -1},              // a pre-release comes first
        {"1.0.0-alpha", "1.0.0-alpha.1", -1},      // fewer identifiers first
        {"1.0.0-alpha.1", "1.0.0-alpha.beta", -1}, // numeric before alphanumeric
        {"1.0.0-alpha.beta", "1.0.0-beta", -1},
        {"1.0.0-beta", "1.0.0-beta.2", -1},
        {"1.0.0-beta.2", "1.0.0-beta.11", -1},     // numeric identifiers as numbers
        {"1.0.0-beta.11", "1.0.0-rc.1", -1},
        {"1.0.0-rc.1", "1.0.0", -1},
        {"1.0.0-RC.1", "1.0.0-rc.1", -1},          // ASCII order
        {"1.0.0-alpha-1", "1.0.0-alpha.1", 1},
        {"1.0.0+build.5", "1.0.0+build.9", 0},     // build metadata is ignored
        {"1.0.0+zzz", "1.0.0", 0},
        {"1.0.0-rc.1+b", "1.0.0-rc.1", 0},
        {"2.0.0", "10.0.0", -1},
        {"18446744073709551615.0.0", "1.0.0", 1},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(order(r.a, r.b), r.expected) << r.a << " vs " << r.b;
        // Swapping the pair must flip the sign, which catches a comparison that is right in one
        // direction only.
        EXPECT_EQ(order(r.b, r.a), -r.expected) << r.b << " vs " << r.a;
    }
}

TEST(VersionOrder, MalformedVersionsAreRefused) {
    for (std::string_view bad : {"", "1", "1.0", "1.0.0.0", "01.0.0", "1.0.0-", "1.0.0+", "1.0.0-a..b",
                                 "1.0.0-01", "1.0.0-a_b", "1.0.0+a..b", "a.b.c", "1.0.0 "}) {
        EXPECT_FALSE(parse_version(bad)) << bad;
    }
    // A leading zero is refused only in a purely numeric pre-release identifier: "0a" is
    // alphanumeric, and build metadata such as "001" is exempt.
    EXPECT_TRUE(parse_version("1.0.0-0a.1+001"));
}

TEST(ReleaseFeed, RecordsAreReadForThisPlatformAndHeldToHttps) {
    const std::string target(shell::plugins::release_target());
    // The arguments are spliced in unescaped, so they must not hold quotes or backslashes. The
    // default version's "v" is expected to be gone from `version_text`.
    auto feed = [&](std::string url, std::string version = "v0.40.0") {
        return R"({"version":")" + version + R"(","notes":"n","pub_date":"2026-12-01T00:00:00Z","platforms":{")" +
               target + R"(":{"url":")" + url + R"(","signature":"sig"}}})";
    };
    auto ok = shell::plugins::parse_release_record(feed("https://site.test/f/p"), target);
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ(ok->version_text, "0.40.0");
    EXPECT_EQ(ok->url.host, "site.test");
    EXPECT_EQ(ok->notes, "n");

    // `error` is a fragment the message must contain, not its whole text.
    struct Bad {
        std::string text, error;
    } bad[] = {
        {feed("http://site.test/f/p"), "must be an https URL"},
        {feed("file:///etc/passwd"), "must be an https URL"},
        {feed("https://site.test/f/p", "zero"), "version"},
        {R"({"version":"1.0.0","platforms":{}})", "no package for " + target},
        {R"({"version":"1.0.0"})", "platforms"},
        {R"({"version":"1.0.0","version":"2.0.0"})", "duplicate"},
        {R"([1])", "not a JSON object"},
        {R"({"version":"1.0.0","platforms":{")" + target + R"(":{"url":"https://a.test/"}}})", "signature"},
    };
    for (const Bad& b : bad) {
        auto r = shell::plugins::parse_release_record(b.text, target);
        // Stops here on success, since `error()` may only be read from a failed result.
        ASSERT_FALSE(r) << b.text;
        EXPECT_NE(r.error().find(b.error), std::string::npos) << r.error();
    }
}

}  // namespace
