// Where a window's frames may navigate, decided on the address alone.
#include <gtest/gtest.h>

#include "app_config/content_policy.hpp"
#include "shell/navigation.hpp"
#include "shell/config.hpp"

namespace shell {
namespace {

// Checks how an address is sorted into one of four outcomes: a page of the application, an empty
// document, an allowed frame source, or refused. frame_sources picks the list of source
// expressions out of a content security policy, and navigation_target takes that list with the
// address and the page's origin. The first test runs both on the application's real policy, so a
// change to that policy can change its rows; the other two use small made-up lists and policies to
// pin down the matching and the fallback separately. The function here turns an outcome into text,
// so that a failed comparison prints names.
const char* name_of(NavigationTarget t) {
    switch (t) {
        case NavigationTarget::app_page: return "app_page";
        case NavigationTarget::empty_document: return "empty_document";
        case NavigationTarget::frame_source: return "frame_source";
        case NavigationTarget::refused: return "refused";
    }
    return "?";
}

TEST(Navigation, TheApplicationsPolicyLetsFramesShowItsPagesAndSubFrameSourcesOnly) {
    const auto sources = frame_sources(quill::app_config::content_security_policy());
    // Stops here if the policy yields no sources, since each frame_source row below would then
    // fail for that one reason.
    ASSERT_FALSE(sources.empty());
    const struct {
        const char* uri;
        NavigationTarget target;
    } cases[] = {
        {"quill://localhost/app/index.html", NavigationTarget::app_page},
        {"quill://localhost/app/other.html?x=1#y", NavigationTarget::app_page},
        {"about:blank", NavigationTarget::empty_document},
        {"about:srcdoc", NavigationTarget::empty_document},
        {"blob:quill://localhost/5b0f1c2e-7d3a-4e1b-9a55-0c6f0d1e2f3a", NavigationTarget::frame_source},
        {"https://db.quillmark.app/auth/v1/authorize", NavigationTarget::frame_source},
        {"https://quillmark.app/", NavigationTarget::frame_source},
        {"HTTPS://API.QUILLMARK.APP:443/x", NavigationTarget::frame_source},
        // Another port, scheme, or a host that only ends like one.
        {"https://db.quillmark.app:8443/", NavigationTarget::refused},
        {"http://db.quillmark.app/", NavigationTarget::refused},
        {"https://evil-quillmark.app/", NavigationTarget::refused},
        {"https://quillmark.app.evil.test/", NavigationTarget::refused},
        {"https://db.quillmark.app@evil.test/", NavigationTarget::refused},
        // Everything a page could send its data to, or show in place of
        // the application.
        {"http://127.0.0.1:8080/?secret=page-data-123", NavigationTarget::refused},
        {"https://example.com/", NavigationTarget::refused},
        {"file:///etc/hostname", NavigationTarget::refused},
        {"data:text/html,<p>x</p>", NavigationTarget::refused},
        {"quill://localhost.evil.test/", NavigationTarget::refused},
        {"quill://other/app/index.html", NavigationTarget::refused},
        {"ipc://localhost/command", NavigationTarget::refused},
        {"about:config", NavigationTarget::refused},
        {"ftp://example.com/", NavigationTarget::refused},
        {"not a url", NavigationTarget::refused},
        {"", NavigationTarget::refused},
    };
    for (const auto& c : cases)
        EXPECT_STREQ(name_of(navigation_target(c.uri, k_page_origin, sources)), name_of(c.target)) << c.uri;
}

TEST(Navigation, SourceExpressionsMatchAsThePolicyReadsThem) {
    // A wildcard needs at least one label in its place, so a.b.media.test matches and media.test
    // does not. An http source also admits https, but not the reverse. A path ending in a slash
    // covers what lies below it; without the slash it must match exactly.
    const std::vector<std::string> sources = {"https://*.media.test", "http://plain.test", "https://ports.test:*",
                                              "https://docs.test/help/", "https://one.test/exact", "data:",
                                              "'self'", "'none'", "bare.test"};
    const struct {
        const char* uri;
        bool allowed;
    } cases[] = {
        {"https://a.media.test/x", true},      {"https://a.b.media.test/", true},
        {"https://media.test/", false},        {"http://a.media.test/", false},
        {"http://plain.test/", true},          {"https://plain.test/", true},
        {"http://plain.test:8080/", false},    {"https://ports.test:9999/", true},
        {"https://docs.test/help/page", true}, {"https://docs.test/other", false},
        {"https://one.test/exact", true},      {"https://one.test/exact/more", false},
        {"data:text/plain,x", true},           {"https://bare.test/", false},
        {"quill://localhost/", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(navigation_target(c.uri, "quill://nowhere", sources) == NavigationTarget::frame_source, c.allowed)
            << c.uri;
}

TEST(Navigation, SubFrameSourcesFallBackAsThePolicySays) {
    // child-src wins over default-src when both are present.
    EXPECT_EQ(frame_sources(Csp{{"child-src", {std::string("https://c.test")}},
                                {"default-src", {std::string("'self'")}}}),
              std::vector<std::string>{"https://c.test"});
    // One string may hold several expressions; it is split at the space.
    EXPECT_EQ(frame_sources(Csp{{"default-src", {std::string("'self' blob:")}}}),
              (std::vector<std::string>{"'self'", "blob:"}));
    EXPECT_TRUE(frame_sources(Csp{{"img-src", {std::string("*")}}}).empty());
}

}  // namespace
}  // namespace shell
