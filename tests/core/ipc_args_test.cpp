/*
 * Pins down how a call's payload becomes typed arguments, and the exact error text when it does
 * not. take_arg looks up one key and gives the value or a finished message; take_channel_arg wants
 * a string there and then a channel id inside it. Messages are compared whole, so a change of
 * wording fails here.
 */
#include "core/ipc_args.hpp"

#include <gtest/gtest.h>

namespace quill {
namespace {

IpcPayload json_payload(const char* text) { return IpcPayload{json::Json::parse(text)}; }

TEST(IpcArgs, DispatcherErrorTexts) {
    const IpcPayload bytes{Bytes{1, 2, 3}};
    struct Case {
        IpcPayload payload;
        const char* want;
    };
    // A missing key, a null, a wrong type and a bytes payload each have their own wording, so the
    // caller can tell them apart.
    const Case cases[] = {
        {json_payload("{}"),
         "invalid args `dark` for command `set_native_theme`: command set_native_theme missing required key dark"},
        {json_payload("{\"dark\":null}"),
         "invalid args `dark` for command `set_native_theme`: invalid type: null, expected a boolean"},
        {json_payload("{\"dark\":\"yes\"}"),
         "invalid args `dark` for command `set_native_theme`: invalid type: string \"yes\", expected a boolean"},
        {bytes,
         "invalid args `dark` for command `set_native_theme`: command set_native_theme expected a value for key "
         "dark but the IPC call used a bytes payload"},
        {json_payload("[true]"),  // not an object: it has no members
         "invalid args `dark` for command `set_native_theme`: command set_native_theme missing required key dark"},
    };
    for (const auto& c : cases) {
        auto r = take_arg<bool>(c.payload, "set_native_theme", "dark");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.want);
    }
    // Members other than the requested key are ignored.
    auto ok = take_arg<bool>(json_payload("{\"dark\":true,\"other\":1}"), "set_native_theme", "dark");
    ASSERT_TRUE(ok);
    EXPECT_TRUE(*ok);
}

TEST(IpcArgs, OptionalKindsAndFreeValues) {
    auto absent = take_arg<std::optional<std::string>>(json_payload("{}"), "local_media_cancel", "jobId");
    auto null = take_arg<std::optional<std::string>>(json_payload("{\"jobId\":null}"), "local_media_cancel", "jobId");
    ASSERT_TRUE(absent && null);
    // Two layers are in play: the result succeeded, and the optional inside it is empty. Absence
    // and null both end up that way.
    EXPECT_FALSE(*absent);
    EXPECT_FALSE(*null);
    // Optional kinds still refuse a bytes payload.
    EXPECT_FALSE(take_arg<std::optional<std::string>>(IpcPayload{Bytes{}}, "c", "k"));
    // A free JSON value passes null on but refuses absence.
    auto free_null = take_arg<json::Json>(json_payload("{\"v\":null}"), "c", "v");
    ASSERT_TRUE(free_null);
    EXPECT_TRUE(free_null->is_null());
    EXPECT_FALSE(take_arg<json::Json>(json_payload("{}"), "c", "v"));
    // Ports are 16-bit.
    EXPECT_FALSE(take_arg<std::optional<std::uint16_t>>(json_payload("{\"port\":70000}"), "c", "port"));
}

TEST(IpcArgs, ChannelValues) {
    struct Case {
        const char* text;
        std::optional<std::uint32_t> id;
    };
    // 4294967295 is the largest 32-bit value; one more is refused instead of wrapping to 0. A
    // missing number, a sign, trailing text and another prefix are refused too.
    const Case cases[] = {
        {"__CHANNEL__:0", 0u},
        {"__CHANNEL__:4294967295", 4294967295u},
        {"__CHANNEL__:4294967296", std::nullopt},
        {"__CHANNEL__:", std::nullopt},
        {"__CHANNEL__:-1", std::nullopt},
        {"__CHANNEL__:12a", std::nullopt},
        {"CHANNEL:12", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_channel_id(c.text), c.id) << c.text;

    // A string in the wrong format gets a message quoting the value, without the key or the
    // command. A value that is no string gets the general argument message, which names both.
    auto bad = take_channel_arg(json_payload(R"({"onEvent":"7"})"), "local_ai_generate", "onEvent");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "invalid channel value `7`, expected a string in the `__CHANNEL__:ID` format");
    auto wrong_type = take_channel_arg(json_payload(R"({"onEvent":7})"), "local_ai_generate", "onEvent");
    ASSERT_FALSE(wrong_type);
    EXPECT_EQ(wrong_type.error(),
              "invalid args `onEvent` for command `local_ai_generate`: invalid type: integer `7`, expected a string");
    auto good = take_channel_arg(json_payload(R"({"onEvent":"__CHANNEL__:42"})"), "local_ai_generate", "onEvent");
    ASSERT_TRUE(good);
    EXPECT_EQ(*good, 42u);
}

}  // namespace
}  // namespace quill
