// The IPC bridge's wire rules: which requests pass, how payloads and replies
// are formed, and the channel counts that order messages before replies.
#include <gtest/gtest.h>

#include <thread>

#include "ipc_protocol.hpp"

namespace shell::ipc {
namespace {

constexpr std::string_view k_origin = "quill://localhost";
constexpr std::string_view k_key = "0123abcd";

TEST(IpcRequests, Verdicts) {
    struct Case {
        std::string method;
        Headers headers;
        Verdict verdict;
    };
    const Case cases[] = {
        {"POST", {{"origin", "quill://localhost"}, {"quill-invoke-key", "0123abcd"}}, Verdict::call},
        {"POST", {{"origin", "quill://localhost"}}, Verdict::wrong_key},
        {"POST", {{"origin", "quill://localhost"}, {"quill-invoke-key", "0123abce"}}, Verdict::wrong_key},
        {"POST", {{"origin", "quill://localhost"}, {"quill-invoke-key", "0123abcd0"}}, Verdict::wrong_key},
        {"POST", {{"origin", "quill://localhost"}, {"quill-invoke-key", ""}}, Verdict::wrong_key},
        {"POST", {{"origin", "https://evil.example"}, {"quill-invoke-key", "0123abcd"}}, Verdict::wrong_origin},
        {"POST", {{"origin", "quill://localhost.evil"}, {"quill-invoke-key", "0123abcd"}}, Verdict::wrong_origin},
        {"POST", {{"origin", "null"}, {"quill-invoke-key", "0123abcd"}}, Verdict::wrong_origin},
        {"POST", {{"quill-invoke-key", "0123abcd"}}, Verdict::wrong_origin},
        {"OPTIONS", {{"origin", "quill://localhost"}}, Verdict::preflight},
        {"OPTIONS", {{"origin", "https://evil.example"}}, Verdict::wrong_origin},
        {"GET", {{"origin", "quill://localhost"}, {"quill-invoke-key", "0123abcd"}}, Verdict::wrong_method},
    };
    for (const auto& c : cases) EXPECT_EQ(check_request(c.method, c.headers, k_origin, k_key), c.verdict) << c.method;
}

TEST(IpcRequests, CommandNamesAndPluginKeys) {
    EXPECT_EQ(command_from_path("/local_ai_status"), "local_ai_status");
    EXPECT_EQ(command_from_path("/plugin%3Afs%7Cread_file"), "plugin:fs|read_file");
    EXPECT_EQ(command_from_path("/"), std::nullopt);
    EXPECT_EQ(command_from_path(""), std::nullopt);
    auto key = parse_plugin_key("plugin:fs|read_file");
    ASSERT_TRUE(key);
    EXPECT_EQ(key->plugin, "fs");
    EXPECT_EQ(key->command, "read_file");
    EXPECT_FALSE(parse_plugin_key("disk_free_bytes"));
    EXPECT_FALSE(parse_plugin_key("Plugin:fs|read_file"));
    EXPECT_EQ(parse_plugin_key("plugin:event")->command, "");
}

TEST(IpcRequests, Payloads) {
    auto bytes = payload_from_body("application/octet-stream", {1, 2, 3});
    ASSERT_TRUE(bytes);
    ASSERT_TRUE(bytes->is_bytes());
    EXPECT_EQ(bytes->bytes()->size(), 3u);
    auto json = payload_from_body("application/json", quill::Bytes{'{', '"', 'a', '"', ':', '1', '}'});
    ASSERT_TRUE(json);
    EXPECT_EQ(json->json()->dump(), R"({"a":1})");
    auto empty = payload_from_body("application/json", {});
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->json()->is_object());
    const std::string dup = R"({"a":1,"a":2})";
    auto twice = payload_from_body("application/json; charset=utf-8", quill::Bytes(dup.begin(), dup.end()));
    ASSERT_FALSE(twice);
    EXPECT_NE(twice.error().find("duplicate key `a`"), std::string::npos) << twice.error();
    EXPECT_FALSE(payload_from_body("", quill::Bytes{'{'}));
    // An empty raw body is still a raw body.
    auto raw_empty = payload_from_body("application/octet-stream", {});
    ASSERT_TRUE(raw_empty);
    EXPECT_TRUE(raw_empty->is_bytes());
}

TEST(IpcReplies, KindsStatusesAndHeaders) {
    auto ok = reply_for(InvokeReply::ok_json("[1]"), k_origin, "3=2");
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(ok.headers.at("content-type"), "application/json");
    EXPECT_EQ(ok.headers.at("Quill-Channels"), "3=2");
    EXPECT_EQ(ok.headers.at("access-control-allow-origin"), "quill://localhost");
    EXPECT_EQ(ok.headers.at("access-control-expose-headers"), "Quill-Channels");
    auto raw = reply_for(InvokeReply::ok_bytes({9, 8}), k_origin, "");
    EXPECT_EQ(raw.status, 200);
    EXPECT_EQ(raw.headers.at("content-type"), "application/octet-stream");
    EXPECT_EQ(raw.body, (quill::Bytes{9, 8}));
    EXPECT_FALSE(raw.headers.count("Quill-Channels"));
    auto err = reply_for(InvokeReply::error_message("no \"such\" folder"), k_origin, "");
    EXPECT_EQ(err.status, 400);
    EXPECT_EQ(std::string(err.body.begin(), err.body.end()), R"("no \"such\" folder")");
    auto pre = preflight_reply(k_origin, "content-type, quill-invoke-key, x-name");
    EXPECT_EQ(pre.status, 204);
    EXPECT_EQ(pre.headers.at("access-control-allow-headers"), "content-type, quill-invoke-key, x-name");
    EXPECT_EQ(pre.headers.at("access-control-allow-methods"), "POST");
}

TEST(IpcReplies, JsonTheWriterRefuses) {
    std::string error;
    EXPECT_FALSE(write_json(quill::json::Json(std::string("\xff\xfe")), &error));
    EXPECT_NE(error.find("invalid UTF-8"), std::string::npos) << error;
    // An error message that is not UTF-8 still reaches the page as a string.
    auto e = InvokeReply::error_message("bad \xff byte");
    EXPECT_EQ(e.kind, InvokeReply::Kind::error);
    EXPECT_TRUE(quill::json::Json::parse(e.json).is_string());
}

TEST(IpcChannels, CountsAndSequenceNumbersAcrossThreads) {
    std::mutex mutex;
    std::map<std::uint32_t, std::vector<std::uint64_t>> delivered;
    auto channels = std::make_shared<CallChannels>([&](std::uint32_t id, std::uint64_t seq, std::string json) {
        std::lock_guard lock(mutex);
        EXPECT_EQ(json.find_first_of("\x80\xff"), std::string::npos);  // ASCII only
        delivered[id].push_back(seq);
        return true;
    });
    auto a = channels->open(7);
    auto b = channels->open(9);
    EXPECT_EQ(channels->open(7), a);  // one channel per id and call
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 250; ++i) a->send(quill::json::Json{{"text", "caf\xc3\xa9"}});
        });
    for (int i = 0; i < 10; ++i) b->send(quill::json::Json(i));
    for (auto& t : threads) t.join();
    EXPECT_EQ(channels->counts(), "7=1000,9=10");
    std::lock_guard lock(mutex);
    for (auto& [id, seqs] : delivered) {
        std::sort(seqs.begin(), seqs.end());
        for (std::size_t i = 0; i < seqs.size(); ++i) EXPECT_EQ(seqs[i], i) << id;  // no gap, no repeat
    }
}

TEST(IpcChannels, ScriptsEscapeTheirText) {
    EXPECT_EQ(channel_script(3, 0, "{\"n\":1}"), "window.__QUILL__&&window.__QUILL__._c(3,0,{\"n\":1})");
    const std::string e = event_script("mcp://request", "null");
    EXPECT_EQ(e, "window.__QUILL__&&window.__QUILL__._e(\"mcp://request\",null)");
    const std::string tricky = event_script("a\u2028b\"</script>", "1");
    EXPECT_NE(tricky.find("\\u2028"), std::string::npos);
    EXPECT_NE(tricky.find("\\\""), std::string::npos);
}

TEST(IpcPages, OnlyPagesOfThePageOriginAreTheApplications) {
    const std::pair<const char*, bool> cases[] = {
        {"quill://localhost/app/index.html", true},
        {"quill://localhost/", true},
        {"quill://localhost", false},
        {"quill://localhost.example.com/", false},
        {"quill://localhostx/app/index.html", false},
        {"quill://localhost:8080/app/index.html", false},
        {"http://localhost/app/index.html", false},
        {"file:///app/index.html", false},
        {"", false},
    };
    for (const auto& [uri, expected] : cases) EXPECT_EQ(is_app_page(uri, "quill://localhost"), expected) << uri;
}

}  // namespace
}  // namespace shell::ipc
