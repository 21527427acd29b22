// The http plugin against a real HTTPS/HTTP server in the test's own network
// namespace (http_lab.hpp): the scope tables, redirects, the headers and
// options the page may not set, cookies and proxies, streaming with
// back-pressure, and cancellation.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <map>
#include <set>
#include <thread>

#include "core/base64.hpp"
#include "core/sha256.hpp"
#include "http_lab.hpp"
#include "raw_client.hpp"
#include "scoped_app.hpp"
#include "shell/acl/table_acl.hpp"
#include "shell/plugins/http_plugin.hpp"
#include "shell/plugins/plugin_router.hpp"
#include "temp_home.hpp"

namespace shell::plugins {
namespace {
using quill::testing::HttpLab;
using quill::testing::ScopedApp;
using quill::testing::TempHome;

std::size_t rss_bytes() { return quill::testing::process_status_kib("VmRSS:") * 1024; }

class Http : public ::testing::Test {
protected:
    void SetUp() override {
        if (!HttpLab::get().ok()) GTEST_FAIL() << HttpLab::get().reason();
        HttpLab::get().clear_requests();
    }

    // A call through the permission tables, as the page's "main" window
    // makes it: "ok:<json>", "bytes:<n>" (the bytes in last_bytes) or
    // "error:<message>".
    std::string call(const std::string& command, const Json& args) {
        const std::string key = "plugin:http|" + command;
        const quill::IpcPayload payload{Json::parse(args.dump())};
        const Headers headers;
        PluginCommands* const all[] = {&plugin};
        auto r = route_plugin_call(acl, all, RoutedCall{AclRequest{key, "main", "main", true}, payload, headers, app});
        return text_of(std::move(r));
    }
    // The same with scope lists of the test's own choosing.
    std::string call_with(const GrantedScopes& scopes, const std::string& command, const Json& args) {
        const quill::IpcPayload payload{Json::parse(args.dump())};
        const Headers headers;
        return text_of(plugin.call(PluginCall{command, payload, headers, app, scopes, "main"}));
    }
    std::string text_of(PluginResult r) {
        if (!r) return "none";
        if (!*r) return "error:" + r->error();
        if (auto* j = std::get_if<Json>(&**r)) return "ok:" + j->dump();
        last_bytes = std::get<quill::Bytes>(**r);
        return "bytes:" + std::to_string(last_bytes.size());
    }

    static Json config(std::string url, std::string method = "GET", Json headers = Json::array(),
                       std::optional<std::string> body = std::nullopt) {
        Json c{{"method", method}, {"url", url}, {"headers", headers}};
        if (body) c["data"] = quill::encode_base64(*body);
        return Json{{"clientConfig", c}};
    }
    static std::uint32_t rid_of(const std::string& reply) {
        EXPECT_TRUE(reply.starts_with("ok:")) << reply;
        return reply.starts_with("ok:") ? static_cast<std::uint32_t>(std::stoul(reply.substr(3))) : 0;
    }
    // fetch + fetch_send: the head as JSON, or the error text.
    Json send(const std::string& url, std::string method = "GET", Json headers = Json::array(),
              std::optional<std::string> body = std::nullopt) {
        const std::string made = call("fetch", config(url, method, headers, body));
        if (!made.starts_with("ok:")) return made;
        const std::string head = call("fetch_send", {{"rid", rid_of(made)}});
        if (!head.starts_with("ok:")) return head;
        return Json::parse(head.substr(3));
    }
    // The whole body of a request whose head is in.
    std::string body_of(std::uint32_t rid) {
        std::string out;
        for (;;) {
            const std::string piece = call("fetch_read_body", {{"rid", rid}});
            if (!piece.starts_with("bytes:")) return "error:" + piece;
            if (last_bytes.empty()) return out;
            out.append(last_bytes.begin(), last_bytes.end());
        }
    }
    Json echo(const std::string& url, std::string method = "GET", Json headers = Json::array(),
              std::optional<std::string> body = std::nullopt) {
        Json head = send(url, method, headers, body);
        if (!head.is_object()) return head;
        return Json::parse(body_of(head["rid"].get<std::uint32_t>()));
    }
    static std::optional<std::string> header(const Json& echoed, std::string_view name) {
        for (const auto& h : echoed["headers"]) {
            std::string n = h[0].get<std::string>();
            for (char& c : n) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            if (n == name) return h[1].get<std::string>();
        }
        return std::nullopt;
    }

    // fetch, fetch_send and every piece of the body of a GET, touching
    // nothing of the fixture's but the plugin: safe from many threads at once.
    std::string fetched_alone(const GrantedScopes& scopes, const std::string& url) {
        const Headers headers;
        auto run = [&](const std::string& command, const Json& args) -> quill::Result<Reply> {
            const quill::IpcPayload payload{Json::parse(args.dump())};
            auto r = plugin.call(PluginCall{command, payload, headers, app, scopes, "main"});
            if (!r) return quill::fail("no such command");
            return std::move(*r);
        };
        auto made = run("fetch", config(url));
        if (!made) return "error:" + made.error();
        const Json rid{{"rid", std::get<Json>(*made)}};
        if (auto head = run("fetch_send", rid); !head) return "error:" + head.error();
        std::string out;
        for (;;) {
            auto piece = run("fetch_read_body", rid);
            if (!piece) return "error:" + piece.error();
            const auto& bytes = std::get<quill::Bytes>(*piece);
            if (bytes.empty()) return out;
            out.append(bytes.begin(), bytes.end());
        }
    }
    GrantedScopes granted() { return acl.authorize(AclRequest{"plugin:http|fetch", "main", "main", true}).value(); }

    // The real lists of the "http" grants without their catch-all entries
    // ("https://*", "https://*:*", "http://*", "http://*:*"), so each
    // remaining kind of entry is seen on its own.
    GrantedScopes narrowed() {
        auto granted = acl.authorize(AclRequest{"plugin:http|fetch", "main", "main", true});
        EXPECT_TRUE(granted.has_value());
        GrantedScopes out;
        for (const auto& e : granted->allow)
            if (e.value != "https://*" && e.value != "https://*:*" && e.value != "http://*" && e.value != "http://*:*")
                out.allow.push_back(e);
        return out;
    }

    TempHome t;
    ScopedApp app{t.root() / "app"};
    acl::TableAcl acl;
    HttpPlugin plugin{HttpOptions{std::size_t{4} << 20, HttpLab::get().ca_file()}};
    quill::Bytes last_bytes;
};

const std::string k_refused = "error:url not allowed on the configured scope: ";

// The granted lists: every http and https address, on every port; nothing
// of another scheme.
TEST_F(Http, TheGrantedListAdmitsHttpAndHttpsOnEveryPortAndNothingElse) {
    struct Row {
        std::string url;
        bool admitted;
    };
    const std::vector<Row> rows = {
        {"https://203.0.113.10/echo", true},         // "https://*"
        {"https://203.0.113.10:8443/echo", true},    // "https://*:*"
        {"https://203.0.113.11/echo", true},
        {"http://203.0.113.10/echo", true},          // "http://*"
        {"http://203.0.113.10:8080/echo", true},     // "http://*:*"
        {"https://203.0.113.10:11434/echo", true},   // "https://*:11434"
        {"http://localhost:11434/echo", true},       // "http://localhost:11434"
        {"http://localhost/echo", true},             // "http://localhost"
        {"http://127.0.0.1:54321/echo", true},       // "http://127.0.0.1:54321"
        {"http://localhost:54321/echo", true},       // "http://localhost:54321"
        {"ftp://203.0.113.10/echo", false},
        {"file:///etc/passwd", false},
        {"ws://203.0.113.10/echo", false},
        {"data:text/plain,hello", false},
        {"ipc://localhost/plugin:fs|read_file", false},
        {"no url at all", false},
    };
    std::size_t expected_requests = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.url);
        const Json reply = echo(row.url);
        if (row.admitted) {
            ASSERT_TRUE(reply.is_object()) << reply;
            EXPECT_EQ(reply["method"], "GET");
            ++expected_requests;
        } else {
            EXPECT_EQ(reply, k_refused + row.url);
        }
    }
    EXPECT_EQ(HttpLab::get().requests().size(), expected_requests);
}

// Each kind of entry on its own: exact origins, a wildcard host with a fixed
// port, a fixed host with a path glob, a wildcard below a domain; hosts that
// only look like an admitted one stay out.
TEST_F(Http, EachKindOfEntryAdmitsItsOwnAddressesAndNoLookAlike) {
    const GrantedScopes scope = narrowed();
    ASSERT_EQ(scope.allow.size(), 22u);
    struct Row {
        std::string url;
        bool admitted;
    };
    const std::vector<Row> rows = {
        {"https://203.0.113.10:11434/echo", true},    // "https://*:11434"
        {"https://203.0.113.10/echo", false},         // default port: not 11434
        {"https://203.0.113.10:8443/echo", false},
        {"http://203.0.113.10:11434/echo", false},    // http is not https
        {"http://localhost/echo", true},              // "http://localhost": port 80 only
        {"http://localhost:80/echo", true},
        {"http://localhost:8080/echo", false},
        {"http://127.0.0.1:54321/echo", true},
        {"http://127.0.0.1:54322/echo", false},
        {"http://127.0.0.1/echo", false},
        {"http://localhost:11434/echo", true},
        {"http://localhost.203.0.113.10.nip.test/echo", false},
        {"https://api.trello.com.evil.test/1/boards", false},   // look-alike of "https://api.trello.com/*"
        {"https://evil.test/api.trello.com/1", false},
        {"https://api.openai.com@evil.test/v1", false},          // user information is no host
        {"https://api.openai.com.evil.test/v1", false},
        {"http://api.openai.com/v1", false},
        {"https://api.openai.com:8443/v1", false},
        {"https://googleusercontent.com.evil.test/a", false},   // "https://*.googleusercontent.com/*"
        {"http://scope-sees-this.invalid\\@127.0.0.1:54321/", false},  // a backslash ends the host
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.url);
        const std::string made = call_with(scope, "fetch", config(row.url));
        if (!row.admitted) {
            EXPECT_EQ(made, k_refused + row.url);
            continue;
        }
        ASSERT_TRUE(made.starts_with("ok:")) << made;
        const std::string head = call_with(scope, "fetch_send", {{"rid", rid_of(made)}});
        EXPECT_TRUE(head.starts_with("ok:")) << head;
        EXPECT_NE(head.find("\"status\":200"), std::string::npos) << head;
    }
    // Names of the fixed origins get past the scope (the request then fails
    // for want of a name server in the test's network, not for the scope).
    for (std::string url : {"https://api.trello.com/1/boards", "https://x.googleusercontent.com/a",
                            "https://api.anthropic.com/v1/messages"}) {
        SCOPED_TRACE(url);
        const std::string made = call_with(scope, "fetch", config(url));
        ASSERT_TRUE(made.starts_with("ok:")) << made;
        const std::string head = call_with(scope, "fetch_send", {{"rid", rid_of(made)}});
        EXPECT_TRUE(head.starts_with("error:")) << head;
        EXPECT_EQ(head.find("configured scope"), std::string::npos) << head;
    }
}

// A URL that two parsers read differently (a backslash ends the authority
// for the scope's reader, not for every client's) goes to the host the
// scope saw, here a name that resolves nowhere: nothing reaches the test's
// servers but the first hop of a redirect.
TEST_F(Http, TheRequestGoesToTheHostTheScopeSaw) {
    struct Row {
        std::string url;
        bool narrowed;  // checked against the narrowed lists, else the granted ones
    };
    const std::vector<Row> rows = {
        {"http://scope-sees-this.invalid\\@127.0.0.1:54321/", false},
        {"https://scope-sees-this.invalid:11434\\@203.0.113.10:8443/echo", true},  // "https://*:11434"
        {"http://127.0.0.1:54321/redirect?to=https://scope-sees-this.invalid:11434%5C@203.0.113.10:8443/echo",
         true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.url);
        HttpLab::get().clear_requests();
        const GrantedScopes scope =
            row.narrowed ? narrowed() : acl.authorize(AclRequest{"plugin:http|fetch", "main", "main", true}).value();
        const std::string made = call_with(scope, "fetch", config(row.url));
        ASSERT_TRUE(made.starts_with("ok:")) << made;
        const std::string head = call_with(scope, "fetch_send", {{"rid", rid_of(made)}});
        EXPECT_TRUE(head.starts_with("error:")) << head;
        EXPECT_NE(head.find("scope-sees-this.invalid"), std::string::npos) << head;
        const auto seen = HttpLab::get().requests();
        for (const auto& r : seen) EXPECT_TRUE(r["path"].get<std::string>().starts_with("/redirect")) << r;
        EXPECT_LE(seen.size(), 1u);
    }
}

TEST_F(Http, ARedirectOutOfTheScopeIsRefusedNotFollowed) {
    const GrantedScopes scope = narrowed();
    const std::string outside = "https://203.0.113.10/echo";
    const std::string made =
        call_with(scope, "fetch", config("http://127.0.0.1:54321/redirect?to=" + outside + "&code=302"));
    const std::string head = call_with(scope, "fetch_send", {{"rid", rid_of(made)}});
    EXPECT_EQ(head, k_refused + outside);
    const auto seen = HttpLab::get().requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0]["path"], "/redirect?to=" + outside + "&code=302");
}

TEST_F(Http, RedirectsInsideTheScopeAreFollowedWithTheRulesOfTheirCodes) {
    // 303 turns the POST into a body-less GET, across origins.
    const std::string target = "https://203.0.113.10:8443/echo";
    Json head = send("http://203.0.113.10/redirect?to=" + target + "&code=303", "POST",
                     Json::array({Json::array({"Authorization", "Bearer page-token"}),
                                  Json::array({"Content-Type", "text/plain"})}),
                     "the body");
    ASSERT_TRUE(head.is_object()) << head;
    EXPECT_EQ(head["url"], target);
    EXPECT_EQ(head["status"], 200);
    Json echoed = Json::parse(body_of(head["rid"].get<std::uint32_t>()));
    EXPECT_EQ(echoed["method"], "GET");
    EXPECT_EQ(echoed["bodyLength"], 0);
    EXPECT_EQ(header(echoed, "authorization"), std::nullopt);  // another origin
    EXPECT_EQ(header(echoed, "content-type"), std::nullopt);

    // 307 keeps method, body and (same origin) credentials.
    const std::string same = "http://203.0.113.10/echo";
    echoed = echo("http://203.0.113.10/redirect?to=/echo&code=307", "PUT",
                  Json::array({Json::array({"Authorization", "Bearer page-token"})}), "kept");
    ASSERT_TRUE(echoed.is_object()) << echoed;
    EXPECT_EQ(echoed["method"], "PUT");
    EXPECT_EQ(echoed["bodyLength"], 4);
    EXPECT_EQ(header(echoed, "authorization"), "Bearer page-token");

    // A loop ends at the limit with a message.
    Json looped = send("http://203.0.113.10/redirect?to=/redirect%3Fto%3D/echo&code=302");
    ASSERT_TRUE(looped.is_object()) << looped;
    const std::string made = call("fetch", Json{{"clientConfig",
                                                 {{"method", "GET"},
                                                  {"url", "http://203.0.113.10/redirect?to=/redirect%3Fto%3D/echo"},
                                                  {"headers", Json::array()},
                                                  {"maxRedirections", 1}}}});
    EXPECT_EQ(call("fetch_send", {{"rid", rid_of(made)}}), "error:too many redirects (more than 1)");
}

// With no redirect allowed, the page gets the 3xx answer itself.
TEST_F(Http, NoRedirectionsAllowedGivesThePageTheRedirect) {
    const std::string url = "http://203.0.113.10/redirect?to=/echo&code=302";
    const std::string made = call("fetch", Json{{"clientConfig",
                                                 {{"method", "GET"}, {"url", url}, {"headers", Json::array()},
                                                  {"maxRedirections", 0}}}});
    const std::string sent = call("fetch_send", {{"rid", rid_of(made)}});
    ASSERT_TRUE(sent.starts_with("ok:")) << sent;
    const Json head = Json::parse(sent.substr(3));
    EXPECT_EQ(head["status"], 302);
    EXPECT_EQ(head["url"], url);
    std::optional<std::string> location;
    for (const auto& h : head["headers"])
        if (h[0] == "Location") location = h[1].get<std::string>();
    EXPECT_EQ(location, "/echo");
    EXPECT_EQ(body_of(head["rid"].get<std::uint32_t>()), "");
    const auto seen = HttpLab::get().requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0]["path"], "/redirect?to=/echo&code=302");
}

TEST_F(Http, ThePageSetsNoHostHopByHopHeaderContentLengthOrProxy) {
    for (std::string name : {"Host", "host", "Connection", "Keep-Alive", "TE", "Trailer", "Transfer-Encoding",
                             "Upgrade", "Proxy-Authorization", "Proxy-Connection", "Content-Length"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(call("fetch", config("http://203.0.113.10/echo", "GET", Json::array({Json::array({name, "x"})}))),
                  "error:the header " + name + " cannot be set by the page");
    }
    EXPECT_EQ(call("fetch", config("http://203.0.113.10/echo", "GET",
                                   Json::array({Json::array({"X-Note", "a\r\nHost: evil.test"})}))),
              "error:invalid value for header X-Note");
    Json with_proxy = config("http://203.0.113.10/echo");
    with_proxy["clientConfig"]["proxy"] = {{"all", "http://127.0.0.1:9"}};
    EXPECT_EQ(call("fetch", with_proxy), "error:a proxy cannot be set by the page");
    EXPECT_EQ(call("fetch", config("http://203.0.113.10/echo", "CONNECT")),
              "error:the HTTP method CONNECT is not allowed");
    EXPECT_TRUE(HttpLab::get().requests().empty());

    // Headers it may set arrive as given.
    Json echoed = echo("http://203.0.113.10/echo", "GET", Json::array({Json::array({"X-Scene", "12A"})}));
    EXPECT_EQ(header(echoed, "x-scene"), "12A");
    EXPECT_EQ(header(echoed, "host"), "203.0.113.10");
}

TEST_F(Http, NoProxyOfTheEnvironmentAndNoCookieButTheRequests) {
    // A proxy named by the environment that nobody serves: a client that
    // used it would fail.
    for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"})
        setenv(name, "http://127.0.0.1:9", 1);
    Json echoed = echo("http://203.0.113.10/echo");
    for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"}) unsetenv(name);
    ASSERT_TRUE(echoed.is_object()) << echoed;
    EXPECT_EQ(echoed["path"], "/echo");

    // A cookie the server sets is not kept for the next request.
    Json set = send("http://203.0.113.10/setcookie");
    ASSERT_TRUE(set.is_object()) << set;
    EXPECT_EQ(body_of(set["rid"].get<std::uint32_t>()), "");
    Json after = echo("http://203.0.113.10/echo");
    EXPECT_EQ(header(after, "cookie"), std::nullopt);
    // One the page sends goes out as it is.
    Json own = echo("http://203.0.113.10/echo", "GET", Json::array({Json::array({"Cookie", "scene=12"})}));
    EXPECT_EQ(header(own, "cookie"), "scene=12");
}

TEST_F(Http, AHttpsServerIsCheckedAgainstTheTrustedCertificates) {
    HttpPlugin untrusting;  // the system's store only: the lab's CA is not in it
    const quill::IpcPayload payload{Json::parse(config("https://203.0.113.10/echo").dump())};
    const Headers none;
    auto granted = acl.authorize(AclRequest{"plugin:http|fetch", "main", "main", true});
    const std::string made = text_of(untrusting.call(PluginCall{"fetch", payload, none, app, *granted, "main"}));
    const quill::IpcPayload send_args{Json{{"rid", rid_of(made)}}};
    const std::string head = text_of(untrusting.call(PluginCall{"fetch_send", send_args, none, app, *granted, "main"}));
    EXPECT_TRUE(head.starts_with("error:")) << head;
    EXPECT_NE(head.find("certificate"), std::string::npos) << head;
    EXPECT_TRUE(HttpLab::get().requests().empty());
}

TEST_F(Http, ABodyAndItsMethodReachTheServer) {
    std::string body(300'000, '\0');
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 13);
    Json echoed = echo("https://203.0.113.10/echo", "POST",
                       Json::array({Json::array({"Content-Type", "application/octet-stream"})}), body);
    ASSERT_TRUE(echoed.is_object()) << echoed;
    EXPECT_EQ(echoed["method"], "POST");
    EXPECT_EQ(echoed["bodyLength"], body.size());
    quill::Sha256 digest;
    digest.update(body);
    EXPECT_EQ(echoed["bodySha256"], digest.hex_digest());
    Json head = send("http://203.0.113.10/missing", "DELETE");
    EXPECT_EQ(head["status"], 404);
    EXPECT_EQ(head["statusText"], "Not Found");
}

// The page reads a 256 MiB body slowly: the transfer waits for it, so the
// process holds about the plugin's limit, not the body.
TEST_F(Http, ALargeBodyStreamsInFlatMemoryWhileThePageReadsSlowly) {
    constexpr std::uint64_t size = std::uint64_t{256} << 20;
    Json head = send("https://203.0.113.10/bytes/" + std::to_string(size));
    ASSERT_TRUE(head.is_object()) << head;
    const auto rid = head["rid"].get<std::uint32_t>();
    const std::size_t before = rss_bytes();
    std::size_t peak = before;
    std::uint64_t offset = 0;
    bool intact = true;
    // The page does not read for a while: the server must wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    peak = std::max(peak, rss_bytes());
    for (int n = 0;; ++n) {
        const std::string piece = call("fetch_read_body", {{"rid", rid}});
        ASSERT_TRUE(piece.starts_with("bytes:")) << piece;
        if (last_bytes.empty()) break;
        // Every byte: a piece handed over whole and one cut from a fuller buffer must both line up.
        for (std::size_t i = 0; i < last_bytes.size() && intact; ++i)
            intact = last_bytes[i] == quill::testing::lab_byte(offset + i);
        offset += last_bytes.size();
        if (n % 16 == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            peak = std::max(peak, rss_bytes());
        }
    }
    EXPECT_EQ(offset, size);
    EXPECT_TRUE(intact);
#if !defined(__SANITIZE_ADDRESS__)
    // Under AddressSanitizer the resident size measures its allocator, which keeps freed pieces.
    EXPECT_LT(peak - before, std::size_t{32} << 20) << "held " << (peak - before) << " bytes more while streaming";
#endif
    EXPECT_EQ(plugin.open_requests(), 0u);
}

TEST_F(Http, CancellingEndsTheRequestWhereverItIs) {
    // While the head is awaited.
    const std::string made = call("fetch", config("http://203.0.113.10/slowhead"));
    const auto rid = rid_of(made);
    auto waiting = std::async(std::launch::async, [&] { return call("fetch_send", {{"rid", rid}}); });
    while (HttpLab::get().requests().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(call("fetch_cancel", {{"rid", rid}}), "ok:null");
    EXPECT_EQ(waiting.get(), "error:the request was cancelled");

    // In the middle of a body.
    Json head = send("http://203.0.113.10/bytes/" + std::to_string(std::uint64_t{64} << 20));
    const auto body_rid = head["rid"].get<std::uint32_t>();
    ASSERT_TRUE(call("fetch_read_body", {{"rid", body_rid}}).starts_with("bytes:"));
    EXPECT_EQ(call("fetch_cancel_body", {{"rid", body_rid}}), "ok:null");
    EXPECT_EQ(call("fetch_read_body", {{"rid", body_rid}}), "error:no request with id " + std::to_string(body_rid));
    EXPECT_EQ(plugin.open_requests(), 0u);
}

TEST_F(Http, ThePageGoingAwayEndsItsRequestsOnly) {
    const std::string big = "http://203.0.113.10/bytes/" + std::to_string(std::uint64_t{64} << 20);
    Json mine = send(big);
    ASSERT_TRUE(mine.is_object()) << mine;
    GrantedScopes all = *acl.authorize(AclRequest{"plugin:http|fetch", "main", "main", true});
    const quill::IpcPayload payload{Json::parse(config(big).dump())};
    const Headers none;
    const std::string other = text_of(plugin.call(PluginCall{"fetch", payload, none, app, all, "other-view"}));
    const auto other_rid = rid_of(other);
    ASSERT_EQ(plugin.open_requests(), 2u);

    plugin.page_gone("main");
    EXPECT_EQ(plugin.open_requests(), 1u);
    const auto rid = mine["rid"].get<std::uint32_t>();
    EXPECT_EQ(call("fetch_read_body", {{"rid", rid}}), "error:no request with id " + std::to_string(rid));
    const quill::IpcPayload send_args{Json{{"rid", other_rid}}};
    EXPECT_TRUE(text_of(plugin.call(PluginCall{"fetch_send", send_args, none, app, all, "other-view"}))
                    .starts_with("ok:"));
}

// One connection per origin carries its requests one after another; each
// request reaches the server of its own URL, whichever connection the one
// before it left open.
TEST_F(Http, AKeptConnectionCarriesTheRequestsOfItsOwnOriginOnly) {
    struct Origin {
        std::string url, scheme, host;
        int port;
    };
    const std::vector<Origin> origins = {
        {"http://203.0.113.10", "http", "203.0.113.10", 80},
        {"http://203.0.113.10:8080", "http", "203.0.113.10", 8080},
        {"http://127.0.0.1", "http", "127.0.0.1", 80},
        {"https://203.0.113.10", "https", "203.0.113.10", 443},
        {"https://203.0.113.11", "https", "203.0.113.11", 443},
    };
    constexpr int rounds = 3;
    for (int round = 0; round < rounds; ++round)
        for (const auto& o : origins) {
            Json echoed = echo(o.url + "/echo?round=" + std::to_string(round));
            ASSERT_TRUE(echoed.is_object()) << o.url << ": " << echoed;
            EXPECT_EQ(header(echoed, "host"), o.url.substr(o.url.find("//") + 2));
        }
    const auto seen = HttpLab::get().requests();
    ASSERT_EQ(seen.size(), origins.size() * rounds);
    std::map<std::string, std::set<int>> peers;  // the client ports each origin saw
    for (std::size_t i = 0; i < seen.size(); ++i) {
        const Origin& o = origins[i % origins.size()];
        SCOPED_TRACE(o.url);
        EXPECT_EQ(seen[i]["scheme"], o.scheme);
        EXPECT_EQ(seen[i]["host"], o.host);
        EXPECT_EQ(seen[i]["port"], o.port);
        EXPECT_EQ(seen[i]["path"], "/echo?round=" + std::to_string(i / origins.size()));
        peers[o.url].insert(seen[i]["peer"].get<int>());
    }
    for (const auto& o : origins) EXPECT_EQ(peers[o.url].size(), 1u) << o.url << " was not kept";
}

// Many requests at once on the same origins, each one's bytes its own: the
// echoed path is the one asked for and every body has its length and
// pattern, however the connections were shared out.
TEST_F(Http, RequestsAtOnceNeverMixTheirBytes) {
    const GrantedScopes scopes = granted();
    constexpr int threads = 12, each = 6;
    std::vector<std::future<std::string>> done;
    for (int t = 0; t < threads; ++t)
        done.push_back(std::async(std::launch::async, [&, t] {
            const std::string origin = t % 2 ? "http://203.0.113.10:8080" : "https://203.0.113.10:8443";
            for (int n = 0; n < each; ++n) {
                const std::string path = "/echo?thread=" + std::to_string(t) + "&n=" + std::to_string(n);
                const std::string text = fetched_alone(scopes, origin + path);
                if (text.starts_with("error:")) return text;
                if (Json::parse(text)["path"] != path) return "asked for " + path + ", got " + text;
                const std::size_t size = 100'000 + static_cast<std::size_t>(t * each + n) * 7919;
                const std::string body = fetched_alone(scopes, origin + "/bytes/" + std::to_string(size));
                if (body.size() != size) return path + ": a body of " + std::to_string(body.size());
                for (std::size_t i = 0; i < size; ++i)
                    if (static_cast<unsigned char>(body[i]) != quill::testing::lab_byte(i))
                        return path + ": a wrong byte at " + std::to_string(i);
            }
            return std::string("ok");
        }));
    for (auto& d : done) EXPECT_EQ(d.get(), "ok");
    EXPECT_EQ(plugin.open_requests(), 0u);
}

// A connection whose reply said "Connection: close" is not used again.
TEST_F(Http, AConnectionTheServerClosesIsNotUsedAgain) {
    ASSERT_TRUE(echo("http://203.0.113.10/echo").is_object());
    Json closing = send("http://203.0.113.10/close");
    ASSERT_TRUE(closing.is_object()) << closing;
    EXPECT_EQ(body_of(closing["rid"].get<std::uint32_t>()), "");
    ASSERT_TRUE(echo("http://203.0.113.10/echo").is_object());
    const auto seen = HttpLab::get().requests();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0]["peer"], seen[1]["peer"]);  // kept for /close
    EXPECT_NE(seen[1]["peer"], seen[2]["peer"]);  // and not after it
}

// The server drops a kept connection when the next request arrives, with no
// answer. A request that may be sent twice is sent once more on a fresh
// connection; any other never went on the kept one, so it arrives once.
// When every connection is dropped, the page gets an error, not a loop.
TEST_F(Http, ADroppedKeptConnectionIsRetriedOnceForRequestsThatMayBeSentTwice) {
    struct Row {
        std::string origin, method;
        bool twice;
    };
    // An origin each, so each row starts from one kept connection.
    const std::vector<Row> rows = {
        {"http://203.0.113.10", "GET", true},      {"http://203.0.113.10:8080", "DELETE", true},
        {"http://127.0.0.1", "POST", false},       {"http://127.0.0.1:8080", "PATCH", false},
        {"https://203.0.113.10", "PUT", true},     {"https://203.0.113.11", "POST", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.method + " " + row.origin);
        HttpLab::get().clear_requests();
        Json dropping = send(row.origin + "/dropnext");
        ASSERT_TRUE(dropping.is_object()) << dropping;
        EXPECT_EQ(body_of(dropping["rid"].get<std::uint32_t>()), "");
        Json echoed = echo(row.origin + "/echo", row.method, Json::array(), std::string("once"));
        ASSERT_TRUE(echoed.is_object()) << echoed;
        EXPECT_EQ(echoed["method"], row.method);
        EXPECT_EQ(echoed["bodyLength"], 4);

        const auto seen = HttpLab::get().requests();
        ASSERT_EQ(seen.size(), row.twice ? 3u : 2u);
        const Json& kept = seen[0];
        if (row.twice) {
            EXPECT_EQ(seen[1]["peer"], kept["peer"]);
            EXPECT_EQ(seen[1]["answered"], false);
        }
        const Json& answered = seen.back();
        EXPECT_EQ(answered["method"], row.method);
        EXPECT_EQ(answered["answered"], true);
        EXPECT_NE(answered["peer"], kept["peer"]);
    }

    for (const auto& row : rows) {
        SCOPED_TRACE(row.method + " " + row.origin + " /hangup");
        ASSERT_TRUE(echo(row.origin + "/echo").is_object());  // a kept connection to try first
        HttpLab::get().clear_requests();
        Json head = send(row.origin + "/hangup", row.method, Json::array(), std::string("once"));
        ASSERT_TRUE(head.is_string()) << head;
        EXPECT_TRUE(head.get<std::string>().starts_with("error:")) << head;
        // Over TLS, OpenSSL names the missing close instead.
        if (row.origin.starts_with("http:")) {
            EXPECT_EQ(head.get<std::string>(), "error:Empty reply from server");
        }
        EXPECT_EQ(HttpLab::get().requests().size(), row.twice ? 2u : 1u);
    }
    EXPECT_EQ(plugin.open_requests(), 0u);
}

TEST_F(Http, CommandsOfNoRequestAndUnknownCommands) {
    EXPECT_EQ(call("fetch_send", {{"rid", 999}}), "error:no request with id 999");
    EXPECT_EQ(call("fetch_cancel", {{"rid", 999}}), "ok:null");
    const quill::IpcPayload payload{Json::object()};
    const Headers none;
    const GrantedScopes scopes;
    EXPECT_EQ(text_of(plugin.call(PluginCall{"nope", payload, none, app, scopes, "main"})), "none");
}

// The plugin going away while curl still keeps a connection and a timer of
// the last request: curl may arm its timer during the multi handle's
// cleanup, and that timer must never reach the freed handle. The window is
// short, so it is opened many times, with the request pattern that leaves
// a kept-alive connection and a failed name lookup behind.
TEST(HttpPluginLifetime, APluginGoneRightAfterItsRequestsStopsCleanly) {
    if (!HttpLab::get().ok()) GTEST_FAIL() << HttpLab::get().reason();
    TempHome t;
    ScopedApp app{t.root() / "app"};
    acl::TableAcl acl;
    const auto scopes = acl.authorize(AclRequest{"plugin:http|fetch", "main", "main", true}).value();
    for (int round = 0; round < 300; ++round) {
        HttpPlugin plugin{HttpOptions{std::size_t{4} << 20, HttpLab::get().ca_file()}};
        auto call = [&](const std::string& command, const Json& args) {
            const quill::IpcPayload payload{Json::parse(args.dump())};
            const Headers headers;
            return plugin.call(PluginCall{command, payload, headers, app, scopes, "main"});
        };
        const Json config{{"clientConfig",
                           {{"method", "GET"},
                            {"url", "http://127.0.0.1:54321/redirect?to=http://no-such-host.invalid/"},
                            {"headers", Json::array()}}}};
        auto made = call("fetch", config);
        ASSERT_TRUE(made && *made) << round;
        const auto rid = std::get<Json>(**made).get<std::uint32_t>();
        auto sent = call("fetch_send", Json{{"rid", rid}});
        ASSERT_TRUE(sent);
        EXPECT_FALSE(*sent) << round;  // the name resolves nowhere
    }
}

}  // namespace
}  // namespace shell::plugins
