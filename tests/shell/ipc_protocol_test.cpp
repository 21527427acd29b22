// The IPC bridge's wire rules: which requests pass, how payloads and replies
// are formed, and the channel counts that order messages before replies.
#include <gtest/gtest.h>

#include <thread>

#include "shell/ipc_protocol.hpp"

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
    // The origin is judged before the key: a foreign or missing origin with the right key is still
    // wrong_origin. The wrong keys differ in the last character, are one character longer, or are
    // empty, so a match of the beginning is not enough. A preflight carries no key and passes on
    // its origin alone, while GET is refused even with both right.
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
    // The colon and the bar arrive percent-encoded, as %3A and %7C, and must be decoded before the
    // name can be split.
    EXPECT_EQ(command_from_path("/plugin%3Afs%7Cread_file"), "plugin:fs|read_file");
    // A path without a name gives no command at all, rather than an empty one.
    EXPECT_EQ(command_from_path("/"), std::nullopt);
    EXPECT_EQ(command_from_path(""), std::nullopt);
    auto key = parse_plugin_key("plugin:fs|read_file");
    ASSERT_TRUE(key);
    EXPECT_EQ(key->plugin, "fs");
    EXPECT_EQ(key->command, "read_file");
    // A name without the "plugin:" prefix is no plugin key, and the next line shows that the
    // prefix is case-sensitive.
    EXPECT_FALSE(parse_plugin_key("disk_free_bytes"));
    EXPECT_FALSE(parse_plugin_key("Plugin:fs|read_file"));
    // A plugin without a bar is still a key, with an empty command.
    EXPECT_EQ(parse_plugin_key("plugin:event")->command, "");
}

TEST(IpcRequests, Payloads) {
    // The content type alone decides the kind of payload: these bytes are kept raw and not parsed.
    auto bytes = payload_from_body("application/octet-stream", {1, 2, 3});
    ASSERT_TRUE(bytes);
    ASSERT_TRUE(bytes->is_bytes());
    EXPECT_EQ(bytes->bytes()->size(), 3u);
    auto json = payload_from_body("application/json", quill::Bytes{'{', '"', 'a', '"', ':', '1', '}'});
    ASSERT_TRUE(json);
    EXPECT_EQ(json->json()->dump(), R"({"a":1})");
    // An empty JSON body counts as an empty object, so a call without arguments needs no body.
    auto empty = payload_from_body("application/json", {});
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->json()->is_object());
    // A repeated key is refused by name instead of letting the last value win. The charset after
    // the content type doesn't stop the body from being read as JSON.
    const std::string dup = R"({"a":1,"a":2})";
    auto twice = payload_from_body("application/json; charset=utf-8", quill::Bytes(dup.begin(), dup.end()));
    ASSERT_FALSE(twice);
    EXPECT_NE(twice.error().find("duplicate key `a`"), std::string::npos) << twice.error();
    EXPECT_FALSE(payload_from_body("", quill::Bytes{'{'}));
    // Numbers beyond double's range are a refused payload, not an exception.
    const std::string digits400 = "1" + std::string(399, '0');
    // The three are a bare exponent, a negative number inside an object, and an integer of 400
    // digits written out. A double ends near 1.8e308.
    for (const std::string& text : {std::string("[1e400]"), std::string(R"({"x":-1e400})"), digits400}) {
        // Starts as a failure with another text, so a call that threw and assigned nothing would
        // fail the check of the message's beginning.
        quill::Result<quill::IpcPayload> r = quill::fail("not run");
        EXPECT_NO_THROW(r = payload_from_body("application/json", quill::Bytes(text.begin(), text.end()))) << text;
        ASSERT_FALSE(r) << text;
        EXPECT_TRUE(r.error().starts_with("the call's JSON payload cannot be read: ")) << r.error();
        EXPECT_NE(r.error().find("number overflow"), std::string::npos) << r.error();
    }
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
    // A script on another origin can read only the response headers named here, so the page needs
    // the name listed to see the counts.
    EXPECT_EQ(ok.headers.at("access-control-expose-headers"), "Quill-Channels");
    auto raw = reply_for(InvokeReply::ok_bytes({9, 8}), k_origin, "");
    EXPECT_EQ(raw.status, 200);
    EXPECT_EQ(raw.headers.at("content-type"), "application/octet-stream");
    EXPECT_EQ(raw.body, (quill::Bytes{9, 8}));
    // Empty counts leave the header out altogether instead of sending it empty.
    EXPECT_FALSE(raw.headers.count("Quill-Channels"));
    auto err = reply_for(InvokeReply::error_message("no \"such\" folder"), k_origin, "");
    EXPECT_EQ(err.status, 400);
    // The message goes out as a JSON string with its quotes escaped, so the page can parse an
    // error body as it does a normal reply.
    EXPECT_EQ(std::string(err.body.begin(), err.body.end()), R"("no \"such\" folder")");
    auto pre = preflight_reply(k_origin, "content-type, quill-invoke-key, x-name");
    EXPECT_EQ(pre.status, 204);
    // The headers the browser asked for come back unchanged, including one the bridge itself has
    // no use for.
    EXPECT_EQ(pre.headers.at("access-control-allow-headers"), "content-type, quill-invoke-key, x-name");
    EXPECT_EQ(pre.headers.at("access-control-allow-methods"), "POST");
}

TEST(IpcReplies, JsonTheWriterRefuses) {
    std::string error;
    // The bytes 0xff and 0xfe never occur in UTF-8, so the text can't be written as JSON. The
    // function returns nothing and puts the reason in `error`.
    EXPECT_FALSE(write_json(quill::json::Json(std::string("\xff\xfe")), &error));
    EXPECT_NE(error.find("invalid UTF-8"), std::string::npos) << error;
    // An error message that is not UTF-8 still reaches the page as a string.
    auto e = InvokeReply::error_message("bad \xff byte");
    EXPECT_EQ(e.kind, InvokeReply::Kind::error);
    // The parse throws on text that is not valid JSON, so this line also shows that the replaced
    // message is well formed.
    EXPECT_TRUE(quill::json::Json::parse(e.json).is_string());
}

// A tracked send hands its "taken" on with the message, to be told when the
// page takes it; a plain send hands none. Both number the channel's messages.
TEST(IpcChannels, ATrackedSendHandsItsTakenOnWithTheMessage) {
    std::vector<std::pair<std::uint64_t, std::function<void()>>> delivered;
    auto channels = std::make_shared<CallChannels>(
        [&](std::uint32_t, std::uint64_t seq, std::string, std::function<void()> taken) {
            delivered.emplace_back(seq, std::move(taken));
            // Refuses the third message, whose number is 2 because numbering starts at 0. That
            // makes the third send return false.
            return seq != 2;
        });
    auto c = channels->open(4);
    int taken = 0;
    EXPECT_TRUE(c->send_tracked(quill::json::Json(1), [&] { ++taken; }));
    EXPECT_TRUE(c->send(quill::json::Json(2)));
    EXPECT_FALSE(c->send_tracked(quill::json::Json(3), [&] { taken += 10; }));
    ASSERT_EQ(delivered.size(), 3u);
    // Sending must not run the callbacks. They only travel along in `delivered` until they are
    // called by hand below.
    EXPECT_EQ(taken, 0) << "told taken before the page took it";
    EXPECT_EQ(delivered[0].first, 0u);
    ASSERT_TRUE(delivered[0].second);
    delivered[0].second();
    EXPECT_EQ(taken, 1);
    EXPECT_FALSE(delivered[1].second);
    ASSERT_TRUE(delivered[2].second);
    // The third callback adds 10 where the first adds 1, so a total of 11 shows that each ran
    // once.
    delivered[2].second();
    EXPECT_EQ(taken, 11);
    // The refused message is counted too: three sends give 3, although one delivery failed.
    EXPECT_EQ(channels->counts(), "4=3");
}

TEST(IpcChannels, CountsAndSequenceNumbersAcrossThreads) {
    std::mutex mutex;
    std::map<std::uint32_t, std::vector<std::uint64_t>> delivered;
    auto channels = std::make_shared<CallChannels>([&](std::uint32_t id, std::uint64_t seq, std::string json, std::function<void()>) {
        // The callback runs on whichever thread sends, so the map needs the lock.
        std::lock_guard lock(mutex);
        EXPECT_EQ(json.find_first_of("\x80\xff"), std::string::npos);  // ASCII only
        delivered[id].push_back(seq);
        return true;
    });
    auto a = channels->open(7);
    auto b = channels->open(9);
    EXPECT_EQ(channels->open(7), a);  // one channel per id and call
    std::vector<std::thread> threads;
    // Four threads send 250 messages each on one channel, 1000 in all, while this thread sends 10
    // on the other. Numbers must stay unique within a channel and separate between channels.
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 250; ++i) a->send(quill::json::Json{{"text", "caf\xc3\xa9"}});
        });
    for (int i = 0; i < 10; ++i) b->send(quill::json::Json(i));
    // The counts are final only when every sender has finished.
    for (auto& t : threads) t.join();
    EXPECT_EQ(channels->counts(), "7=1000,9=10");
    std::lock_guard lock(mutex);
    for (auto& [id, seqs] : delivered) {
        // Deliveries from several threads may arrive out of order, so the numbers are sorted
        // first. Then each must equal its position, from 0 to 999 for channel 7 and from 0 to 9
        // for channel 9.
        std::sort(seqs.begin(), seqs.end());
        for (std::size_t i = 0; i < seqs.size(); ++i) EXPECT_EQ(seqs[i], i) << id;  // no gap, no repeat
    }
}

TEST(IpcChannels, ScriptsEscapeTheirText) {
    // The leading test makes the script do nothing in a page where the object is not there.
    EXPECT_EQ(channel_script(3, 0, "{\"n\":1}"), "window.__QUILL__&&window.__QUILL__._c(3,0,{\"n\":1})");
    const std::string e = event_script("mcp://request", "null");
    EXPECT_EQ(e, "window.__QUILL__&&window.__QUILL__._e(\"mcp://request\",null)");
    // U+2028 may stand raw in JSON, but older JavaScript takes it as a line end inside a string,
    // so it must be escaped. The quote would otherwise end the string early.
    const std::string tricky = event_script("a\u2028b\"</script>", "1");
    EXPECT_NE(tricky.find("\\u2028"), std::string::npos);
    EXPECT_NE(tricky.find("\\\""), std::string::npos);
}

TEST(IpcPages, OnlyPagesOfThePageOriginAreTheApplications) {
    // The origin has to be followed directly by a slash. A plain comparison of the beginning would
    // also accept a longer host name or a port, and the origin without its slash is not a page
    // either.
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

TEST(IpcReplyPieces, OnlyRawRepliesAboveOnePieceGoInPieces) {
    auto raw = [](std::size_t n) { return reply_for(InvokeReply::ok_bytes(quill::Bytes(n, 1)), k_origin, ""); };
    EXPECT_FALSE(in_pieces(raw(0)));
    // The limit is inclusive: a body of exactly one piece goes whole, and one more byte puts it in
    // pieces.
    EXPECT_FALSE(in_pieces(raw(k_reply_piece)));
    EXPECT_TRUE(in_pieces(raw(k_reply_piece + 1)));
    // About two pieces long, yet JSON is not split whether it is a result or an error; only raw
    // bodies are.
    const std::string big_json = "\"" + std::string(2 * k_reply_piece, 'a') + "\"";
    EXPECT_FALSE(in_pieces(reply_for(InvokeReply::ok_json(big_json), k_origin, "")));
    EXPECT_FALSE(in_pieces(reply_for(InvokeReply::error_json(big_json), k_origin, "")));
}

TEST(IpcReplyPieces, PieceAsks) {
    // An ask is a body's id, a slash and a piece's index, both plain decimals. Leading zeros,
    // signs, spaces, hex and a third part are refused, so each ask has a single spelling. The
    // largest 64-bit id passes and the next number is refused instead of wrapping to 0.
    const std::pair<std::string_view, std::optional<std::pair<std::uint64_t, std::uint64_t>>> cases[] = {
        {"1/0", std::pair{1, 0}},
        {"42/17", std::pair{42, 17}},
        {"18446744073709551615/3", std::pair{UINT64_MAX, 3}},
        {"18446744073709551616/3", std::nullopt},  // past 64 bits
        {"1/", std::nullopt},
        {"/1", std::nullopt},
        {"1", std::nullopt},
        {"", std::nullopt},
        {"01/1", std::nullopt},
        {"1/2/3", std::nullopt},
        {"-1/2", std::nullopt},
        {"+1/2", std::nullopt},
        {"1 /2", std::nullopt},
        {"0x1/2", std::nullopt},
    };
    for (const auto& [text, expected] : cases) {
        auto ask = parse_piece_ask(text);
        // Both sides must agree on whether there is a value before the comparison below
        // dereferences them.
        ASSERT_EQ(ask.has_value(), expected.has_value()) << text;
        if (ask) {
            EXPECT_EQ(std::pair(ask->id, ask->index), *expected) << text;
        }
    }
}

// Body sizes and ids: plain decimals only.
TEST(IpcBodyPieces, Decimals) {
    // A lone "0" is accepted, but "007" is not. 4294967296 is 2 to the 32nd, so it would come out
    // as 0 if it were cut to 32 bits. An exponent is refused too, even where its value is a whole
    // number.
    const std::pair<std::string_view, std::optional<std::uint64_t>> cases[] = {
        {"0", 0},
        {"1048577", 1048577},
        {"4294967296", 4294967296ull},
        {"18446744073709551615", UINT64_MAX},
        {"18446744073709551616", std::nullopt},
        {"", std::nullopt},
        {"007", std::nullopt},
        {"+5", std::nullopt},
        {"-5", std::nullopt},
        {" 5", std::nullopt},
        {"5 ", std::nullopt},
        {"5e3", std::nullopt},
        {"0x10", std::nullopt},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(parse_decimal(text), expected) << text;
}

TEST(IpcReplyPieces, EachPieceOnceThenTheBodyGoes) {
    // Two full pieces and 3 bytes more, so the valid indexes are 0, 1 and 2, and the last piece is
    // short.
    quill::Bytes body(2 * k_reply_piece + 3);
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<std::uint8_t>(i * 7);
    auto reply = reply_for(InvokeReply::ok_bytes(body), k_origin, "1=4");
    ParkedReplies parked;
    parked.park(reply);
    // Parking moves the body out of the reply and leaves its id and total size in a header, from
    // which the page can work out how many pieces to ask for.
    EXPECT_TRUE(reply.body.empty());
    EXPECT_EQ(reply.headers.at("Quill-Reply"), "1:" + std::to_string(body.size()));
    EXPECT_EQ(reply.headers.at("access-control-expose-headers"), "Quill-Channels, Quill-Reply");
    EXPECT_EQ(reply.headers.at("Quill-Channels"), "1=4");

    // One byte above the limit makes two pieces, the second holding a single byte. Ids count up
    // from 1, so this body gets 2.
    auto second = reply_for(InvokeReply::ok_bytes(quill::Bytes(k_reply_piece + 1, 5)), k_origin, "");
    parked.park(second);
    EXPECT_EQ(second.headers.at("Quill-Reply"), "2:" + std::to_string(k_reply_piece + 1));
    EXPECT_EQ(parked.size(), 2u);

    // A refused ask must use nothing up: all three pieces of this body are still taken below.
    EXPECT_FALSE(parked.take({1, 3}));  // past the last piece
    EXPECT_FALSE(parked.take({9, 0}));  // no such body
    quill::Bytes joined(body.size());
    // Starts with the short last piece to show that pieces can be taken in any order. Each is
    // copied to its own offset, so the joined body comes out right all the same.
    for (std::uint64_t index : {2, 0, 1}) {
        auto piece = parked.take({1, index});
        ASSERT_TRUE(piece) << index;
        EXPECT_EQ(piece->offset, index * k_reply_piece);
        EXPECT_EQ(piece->size, index == 2 ? 3 : k_reply_piece);
        std::copy_n(piece->body->data() + piece->offset, piece->size, joined.begin() + piece->offset);
        // For the first two pieces the body is still parked and only the piece is spent; after the
        // third the whole body is gone. The ask fails either way.
        EXPECT_FALSE(parked.take({1, index})) << "a piece went out twice";
    }
    EXPECT_EQ(joined, body);
    EXPECT_EQ(parked.size(), 1u);  // the first body went with its last piece

    // Index 1 is the single byte after the first full piece. It is taken before the clear and
    // looked at after it.
    auto held = parked.take({2, 1});
    ASSERT_TRUE(held);
    parked.clear();
    // Piece 0 was never handed out, so only the clear can be the reason that it is gone.
    EXPECT_FALSE(parked.take({2, 0}));
    // A piece handed out keeps its bytes past the clear.
    EXPECT_EQ(held->size, 1u);
    // The offset counts within the whole body, so the piece holds on to that body and not to a
    // copy of its own part.
    EXPECT_EQ(held->body->at(held->offset), 5);
}

}  // namespace
}  // namespace shell::ipc
