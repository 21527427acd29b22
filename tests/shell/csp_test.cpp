// The page's content security policy and how a served page receives it.
#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string_view>
#include <vector>

#include "app_config/app_config.hpp"
#include "app_config/content_policy.hpp"
#include "app_config/frontend_assets.hpp"
#include "shell/acl/tables.hpp"
#include "shell/pages.hpp"

namespace shell {
namespace {

// Follows the content security policy from the application's configured directives, through the
// additions made for a single page, to the header text and the served reply. The first tests pin
// the configured sources and compare them with the HTTP scope. The next ones check page_policy and
// csp_header on their own, and the last ones run serve_asset, where the nonce in the body and the
// one in the header have to agree.
TEST(ContentPolicy, DirectivesAndTheirSources) {
    const Csp csp = quill::app_config::content_security_policy();
    struct Case {
        std::string directive;
        std::size_t sources;
        bool single_text;
    };
    // The flag tells whether the directive is stored as one text or as a list. `list()` splits a
    // single text at its spaces, so "'self' 'unsafe-inline'" counts as 2 sources.
    const Case cases[] = {
        {"connect-src", 85, false}, {"default-src", 1, true}, {"font-src", 5, false}, {"form-action", 1, true},
        {"frame-src", 9, false},    {"img-src", 14, false},   {"media-src", 13, false},
        {"script-src", 3, true},    {"style-src", 2, true},   {"worker-src", 2, true},
    };
    // Together with the lookups below, equal sizes rule out any directive that is not named here.
    ASSERT_EQ(csp.size(), std::size(cases));
    for (const auto& c : cases) {
        auto it = csp.find(c.directive);
        ASSERT_NE(it, csp.end()) << c.directive;
        EXPECT_EQ(it->second.list().size(), c.sources) << c.directive;
        EXPECT_EQ(std::holds_alternative<std::string>(it->second.sources), c.single_text) << c.directive;
    }
    auto list = [&](const char* d) { return csp.at(d).list(); };
    auto has = [](const std::vector<std::string>& l, std::string_view s) {
        return std::find(l.begin(), l.end(), s) != l.end();
    };
    EXPECT_EQ(std::get<std::string>(csp.at("default-src").sources), "'self'");
    EXPECT_EQ(std::get<std::string>(csp.at("form-action").sources), "'self'");
    EXPECT_EQ(std::get<std::string>(csp.at("style-src").sources), "'self' 'unsafe-inline'");
    EXPECT_EQ(std::get<std::string>(csp.at("worker-src").sources), "'self' blob:");
    EXPECT_EQ(std::get<std::string>(csp.at("script-src").sources), "'self' 'wasm-unsafe-eval' quill://localhost");
    EXPECT_EQ(list("img-src").front(), "*");
    EXPECT_EQ(list("media-src").front(), "*");
    EXPECT_TRUE(has(list("img-src"), "data:"));
    EXPECT_TRUE(has(list("font-src"), "data:"));
    EXPECT_FALSE(has(list("media-src"), "data:"));
    EXPECT_TRUE(has(list("frame-src"), "blob:"));
    EXPECT_FALSE(has(list("frame-src"), "*"));
    EXPECT_FALSE(has(list("frame-src"), "https:"));
    // media-src is img-src without data:, in the same order.
    auto img = list("img-src");
    img.erase(std::find(img.begin(), img.end(), "data:"));
    EXPECT_EQ(img, list("media-src"));
    const auto connect = list("connect-src");
    EXPECT_EQ((std::vector<std::string>(connect.begin(), connect.begin() + 5)),
              (std::vector<std::string>{"*", "ipc:", "http://ipc.localhost", "'self'", "quill:"}));
    // The sources are pinned by position, so adding one near the front shifts these indexes and
    // the total of 85 above.
    EXPECT_EQ(connect[10], "quill://localhost");
    EXPECT_EQ(connect[32], "ws://*:47470");
    EXPECT_EQ(connect.back(), "http://localhost");
}

// The page may reach each of the maker's own API and site hosts both as a
// frame and through the HTTP plugin: the two lists must name the same hosts.
TEST(ContentPolicy, NamesTheMakersHostsAsTheHttpScopeDoes) {
    auto makers = [](const auto& values) {
        std::set<std::string> out;
        for (std::string_view v : values) {
            if (!v.starts_with("https://")) continue;
            const std::string_view host = v.substr(8);
            if (host == "quillmark.app" || host.ends_with(".quillmark.app")) out.emplace(v);
        }
        return out;
    };
    const Csp csp = quill::app_config::content_security_policy();
    const auto frames = makers(csp.at("frame-src").list());
    std::vector<std::string_view> http;
    // The HTTP plugin's scope is picked by its position, so reordering the command scopes would
    // make this compare another command's list.
    for (const auto& e : acl::resolved_tables().command_scopes[0].lists.allow) http.push_back(e.value);
    EXPECT_EQ(frames, makers(http));
    // Without this count, two empty sets would pass as equal.
    EXPECT_EQ(frames.size(), 4u);
    // The staging API host is one the page connects to, also by socket,
    // under the same name.
    const auto connect = csp.at("connect-src").list();
    int staging = 0;
    for (const std::string& origin : frames) {
        if (origin.find("staging") == std::string::npos) continue;
        ++staging;
        EXPECT_NE(std::find(connect.begin(), connect.end(), origin), connect.end()) << origin;
        EXPECT_NE(std::find(connect.begin(), connect.end(), "wss://" + origin.substr(8)), connect.end()) << origin;
    }
    // Shows that the loop really checked a host; with no staging origin among the frames, its
    // expectations would never run.
    EXPECT_EQ(staging, 1);
}

TEST(ContentPolicy, HeaderText) {
    // The directives are added out of order on purpose: the header lists them by name, joins them
    // with "; " and leaves no separator at the end. A single text and a list are written the same
    // way.
    Csp csp;
    csp["script-src"] = {std::string("'self'")};
    csp["connect-src"] = {std::vector<std::string>{"*", "ipc:"}};
    csp["default-src"] = {std::string("'self'")};
    EXPECT_EQ(csp_header(csp), "connect-src * ipc:; default-src 'self'; script-src 'self'");
}

TEST(ContentPolicy, PageHashesAndNonceGoToScriptSrcOnly) {
    const Csp csp = quill::app_config::content_security_policy();
    const std::vector<std::string> exempt = {"style-src"};
    const CspHash hashes[] = {{CspHash::Kind::script, "'sha256-own'"},
                              {CspHash::Kind::script, "'sha256-global'"},
                              {CspHash::Kind::style, "'sha256-style'"}};
    // The page's additions follow the configured sources: first the nonce, then the hashes in the
    // order given. The style hash is dropped because style-src is exempt. That matters because
    // browsers ignore 'unsafe-inline' in a directive that also holds a hash or nonce, so adding
    // one would block the page's inline styles.
    const Csp page = page_policy(csp, exempt, hashes, "abc123");
    EXPECT_EQ(page.at("script-src").list(),
              (std::vector<std::string>{"'self'", "'wasm-unsafe-eval'", "quill://localhost", "'nonce-abc123'",
                                        "'sha256-own'", "'sha256-global'"}));
    EXPECT_EQ(std::get<std::string>(page.at("style-src").sources), "'self' 'unsafe-inline'");
    // Without the exemption the style hash goes to style-src.
    const Csp open = page_policy(csp, {}, hashes, "");
    EXPECT_EQ(open.at("style-src").list().back(), "'sha256-style'");
    // Three configured sources and two script hashes; an empty nonce adds no source.
    EXPECT_EQ(open.at("script-src").list().size(), 5u);
    for (const auto& [name, d] : page)
        if (name != "script-src") {
            EXPECT_EQ(d.list(), csp.at(name).list()) << name;
        }
}

// `size` is the capacity on the way in and the written length on the way out, hence the resize.
Bytes compress(std::string_view text) {
    std::size_t size = BrotliEncoderMaxCompressedSize(text.size()) + 16;
    Bytes out(size);
    BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                          reinterpret_cast<const std::uint8_t*>(text.data()), &size, out.data());
    out.resize(size);
    return out;
}

TEST(ServedPages, NoncePlaceholderIsReplacedEverywhere) {
    const std::string html = std::string("<script nonce=\"") + std::string(k_nonce_placeholder) +
                             "\">1</script><style nonce=\"" + std::string(k_nonce_placeholder) + "\"></style>";
    const Bytes compressed = compress(html);
    const AssetEntry entry{"/p.html", compressed};
    const Disp disp{0, 0};
    AssetTable t;
    t.assets = {7, {&disp, 1}, {&entry, 1}};
    const Assets assets(t);
    SecurityConfig security;
    security.csp = quill::app_config::content_security_policy();
    security.exempt_directives = {"style-src"};
    int made = 0;
    // The request "/p" reaches "/p.html" through the ".html" candidate. The counter would give
    // "n2" if the maker were called again for the second placeholder, and a script whose nonce
    // differs from the header's would not run.
    auto reply = serve_asset(assets, security, "/p", [&] { return "n" + std::to_string(++made); });
    ASSERT_TRUE(reply);
    EXPECT_EQ(made, 1);  // one nonce per response
    EXPECT_EQ(std::string(reply->body.begin(), reply->body.end()),
              "<script nonce=\"n1\">1</script><style nonce=\"n1\"></style>");
    ASSERT_TRUE(reply->csp);
    EXPECT_NE(reply->csp->find("'nonce-n1'"), std::string::npos);
    EXPECT_EQ(reply->content_type, "text/html; charset=utf-8");
}

TEST(ServedPages, TheIndexPageCarriesItsPolicy) {
    const Assets assets(quill::app_config::asset_table());
    const Context ctx = quill::app_config::build_generated_context(quill::app_config::asset_table());
    auto reply = serve_asset(assets, ctx.config.security, "/app/", random_nonce);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->key, "/app/index.html");
    ASSERT_TRUE(reply->csp);
    const std::string& text = *reply->csp;
    const auto hashes = assets.csp_hashes("/app/index.html");
    // The text is matched only up to "nonce-", since what follows is random in each reply.
    EXPECT_NE(text.find("script-src 'self' 'wasm-unsafe-eval' quill://localhost 'nonce-"), std::string::npos);
    // The first hash is the page's own, so finding it shows that the inline script's hash reached
    // the header.
    EXPECT_NE(text.find(std::string(hashes[0].text)), std::string::npos);
    EXPECT_NE(text.find("style-src 'self' 'unsafe-inline';"), std::string::npos);
    const auto style = text.find("style-src");
    // Cuts the directive out up to its semicolon and compares all of it, so a nonce or hash added
    // to style-src would show.
    EXPECT_EQ(text.substr(style, text.find(';', style) - style), "style-src 'self' 'unsafe-inline'");
    // Two responses, two nonces.
    auto again = serve_asset(assets, ctx.config.security, "/app/", random_nonce);
    EXPECT_NE(*again->csp, text);
    // Other files go out as they are, without a policy.
    auto script = serve_asset(assets, ctx.config.security, "/assets/quill.js", random_nonce);
    ASSERT_TRUE(script);
    EXPECT_FALSE(script->csp);
}

}  // namespace
}  // namespace shell
