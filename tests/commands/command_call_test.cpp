/*
 * Builds command calls through a harness and checks what a command can take from them: typed
 * arguments, channels, headers and a raw body. Calls carry either JSON or bytes, and asking a JSON
 * call for its body yields the error text the asker supplied. A second part turns results into
 * replies, as a record or as an error.
 */
#include <gtest/gtest.h>

#include "command_harness.hpp"

namespace quill::commands {
namespace {

TEST(CommandCall, ArgumentsBodyHeadersAndChannels) {
    shell::testing::HeadlessApp app("/tmp/unused");
    testing::CommandHarness harness(app);

    // The number in the channel text is the id under which the harness keeps the channel, so the
    // message sent below is read back from channel 9.
    auto call = harness.call("local_ai_generate", json::Json::parse(R"({"onEvent":"__CHANNEL__:9","n":3})"),
                             {{"x-name", "clip.mp4"}, {"x-bad", "caf\xc3\xa9"}, {"x-tab", "a\tb"}});
    auto n = call.arg<std::uint32_t>("n");
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 3u);
    auto ch = call.channel("onEvent");
    ASSERT_TRUE(ch);
    EXPECT_TRUE((*ch)->send(json::Json{{"type", "token"}}));
    ASSERT_EQ(harness.channel(9)->messages().size(), 1u);

    EXPECT_EQ(call.header("x-name"), "clip.mp4");
    EXPECT_FALSE(call.header("x-bad"));  // not plain visible ASCII
    EXPECT_FALSE(call.header("x-tab"));
    EXPECT_FALSE(call.header("x-missing"));

    auto body = call.take_body("expected the file's bytes");
    ASSERT_FALSE(body);
    EXPECT_EQ(body.error(), "expected the file's bytes");

    auto raw = harness.call_bytes("publish_write_beside", Bytes{1, 2, 3});
    auto bytes = raw.take_body("expected the file's bytes");
    ASSERT_TRUE(bytes);
    EXPECT_EQ(bytes->size(), 3u);
}

// json_fields pairs each member with its key in the reply, and its order is the order of the keys.
struct Info {
    std::string file;
    std::uint64_t size_bytes;
    static constexpr auto json_fields =
        std::make_tuple(json::field("file", &Info::file), json::field("sizeBytes", &Info::size_bytes));
};

TEST(CommandCall, ReplyFromEncodesRecordsInOrder) {
    auto r = reply_from(Result<Info>(Info{"m.gguf", 5}));
    ASSERT_TRUE(r);
    EXPECT_EQ(std::get<Json>(r->value).dump(), R"({"file":"m.gguf","sizeBytes":5})");
    auto e = reply_from(Result<Info>(fail("no such model")));
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error(), "no such model");
}

}  // namespace
}  // namespace quill::commands
