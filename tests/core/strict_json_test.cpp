/*
 * Checks the JSON layer from text to typed value and back. parse_strict turns text into a Json or
 * an error message, decode turns a Json into a C++ value or an error message, and encode goes the
 * other way. The record types carry their own schema as static members, a name, a tuple of fields
 * and optional flags, while an enum gets its spellings from an enum_names specialization. Many
 * tests walk a table of rows and compare whole error texts, so a reworded message fails here. The
 * decode tests build their input with Json::parse, which keeps them independent of parse_strict.
 */
#include "core/strict_json.hpp"

#include <gtest/gtest.h>

namespace quill::json {
namespace {

// Has no json_array_form, so it can be read from an object but not from a positional array; the
// last error row of the record test depends on that.
struct Message {
    std::string role;
    std::string content;
    static constexpr std::string_view json_name = "Message";
    static constexpr auto json_fields =
        std::make_tuple(field("role", &Message::role), field("content", &Message::content));
};

// Mixes the field shapes a record can have: a required string, an optional number, a list of
// nested records and an optional list. The JSON keys are camel case and differ from the member
// names, which shows that the tuple decides the spelling.
struct Request {
    std::string model_file;
    std::optional<std::uint32_t> max_tokens;
    std::vector<Message> messages;
    std::optional<std::vector<std::string>> stop;
    static constexpr std::string_view json_name = "Request";
    // Lets decode read the record from an array as well, matching elements to fields by position.
    static constexpr bool json_array_form = true;
    // The order of this tuple carries meaning: it sets the order of keys in encoded text and the
    // position of each value in the array form. Swapping two entries breaks both.
    static constexpr auto json_fields =
        std::make_tuple(field("modelFile", &Request::model_file), field("maxTokens", &Request::max_tokens),
                        field("messages", &Request::messages), field("stop", &Request::stop));
};

// The counterpart of Request: it refuses keys it does not declare, and its one field may be
// absent.
struct Strict {
    // A non-zero initializer, so that a kept default can be told from a value reset to zero.
    std::uint16_t port = 7;
    static constexpr std::string_view json_name = "Strict";
    static constexpr bool json_deny_unknown = true;
    static constexpr auto json_fields = std::make_tuple(field_or_default("port", &Strict::port));
};

// A repeated key is an error only within one object. The accepted rows guard against a check that
// remembers keys for too long, across siblings or from parent to child.
TEST(StrictJsonParse, RefusesRepeatedKeysAtAnyDepth) {
    struct Case {
        const char* text;
        const char* error;  // nullptr: accepted
    };
    const Case cases[] = {
        {R"({"a":1,"b":2})", nullptr},
        {R"({"a":1,"a":2})", "duplicate key `a`"},
        {R"({"x":{"a":1,"a":2}})", "duplicate key `a`"},
        {R"([{"a":1},{"a":2}])", nullptr},                  // same key in sibling objects
        {R"({"a":{"a":1}})", nullptr},                      // same key at two depths
        {R"({"a":[{"b":1,"b":1}]})", "duplicate key `b`"},  // inside an array
    };
    for (const auto& c : cases) {
        auto r = parse_strict(c.text);
        if (c.error) {
            ASSERT_FALSE(r) << c.text;
            EXPECT_EQ(r.error(), c.error) << c.text;
        } else {
            // The streamed r.error() is evaluated only when the expectation fails, so the error of
            // a successful result is not read.
            EXPECT_TRUE(r) << c.text << ": " << r.error();
        }
    }
}

TEST(StrictJsonParse, RefusesMalformedTextAndTrailingBytes) {
    // In order: an unclosed object, a missing value, a byte after the closing bracket, a string
    // holding a byte that is no UTF-8, and empty text.
    for (const char* text : {"{", "{\"a\":}", "[1,2]x", "\"\xff\"", ""}) {
        EXPECT_FALSE(parse_strict(text)) << text;
    }
}

// Writing or copying a value recurses once per level: a text nested deeper
// than the limit is refused, however deep, and one at the limit still reads
// and writes back.
TEST(StrictJsonParse, RefusesNestingDeeperThanTheLimit) {
    // For n = 3 this gives [[[]]], so n is exactly the number of open levels at the deepest point.
    auto arrays = [](std::size_t n) { return std::string(n, '[') + std::string(n, ']'); };
    auto objects = [](std::size_t n) {
        std::string text;
        for (std::size_t i = 0; i < n; ++i) text += "{\"a\":";
        return text + "1" + std::string(n, '}');
    };
    auto mixed = [](std::size_t n) {
        std::string text;
        // Even levels open an array and odd ones an object, so mixed(3) is [{"k":[null]}].
        for (std::size_t i = 0; i < n; ++i) text += i % 2 ? "{\"k\":" : "[";
        text += "null";
        // Closers go from the innermost level outwards, so they must be chosen by the same i as
        // their openers. Testing i before the decrement ends the loop at zero without an unsigned
        // wrap.
        for (std::size_t i = n; i-- > 0;) text += i % 2 ? "}" : "]";
        return text;
    };
    // The message spells the limit as a number, whereas the inputs below are sized from
    // k_max_json_depth; changing the limit touches both.
    const std::string refusal = "JSON nested deeper than 512 levels";
    // The lambdas have three different types. They capture nothing, so the unary plus turns each
    // into a plain function pointer, which gives the list one element type.
    for (auto make : {+arrays, +objects, +mixed}) {
        const std::string at_limit = make(k_max_json_depth);
        auto ok = parse_strict(at_limit);
        ASSERT_TRUE(ok) << ok.error();
        // Covers writing, reading the written text again and comparing, all at the greatest
        // accepted depth.
        EXPECT_EQ(parse_strict(ok->dump()).value(), *ok);
        // One level too many pins the exact boundary; 200000 shows that the refusal does not
        // itself depend on deep recursion.
        for (std::size_t depth : {k_max_json_depth + 1, std::size_t{200000}}) {
            auto r = parse_strict(make(depth));
            ASSERT_FALSE(r) << depth;
            EXPECT_EQ(r.error(), refusal);
        }
    }
    // Unclosed, the depth is still what is refused.
    EXPECT_EQ(parse_strict(std::string(100000, '[')).error(), refusal);
    // Deep siblings are not deep.
    std::string wide = "[";
    // 2000 siblings open 200000 brackets in total, yet the deepest point is 101 levels: the outer
    // array plus 100. A counter that forgot to go down on a closing bracket would refuse this.
    for (int i = 0; i < 2000; ++i) wide += (i ? "," : "") + arrays(100);
    EXPECT_TRUE(parse_strict(wide + "]"));
}

TEST(StrictJsonParse, NumbersBeyondDoubleAreRefusedNotThrown) {
    // A one and 399 zeros is 1e399, far above the largest double of about 1.8e308, written without
    // an exponent so that it starts out looking like an integer.
    const std::string digits400 = "1" + std::string(399, '0');
    struct Case {
        std::string text;
        const char* number;  // the number the message names
    };
    const Case cases[] = {
        {"1e400", "1e400"},
        {"-1e400", "-1e400"},
        {digits400, nullptr},
        {"-" + digits400, nullptr},
        {"[1e400]", "1e400"},
        {R"({"shape":[2,1e400]})", "1e400"},
    };
    for (const auto& c : cases) {
        // Declared outside the macro so that it can be read afterwards. If the call did throw, r
        // would still hold "not run" and the search for "number overflow" would fail too.
        Result<Json> r = fail("not run");
        EXPECT_NO_THROW(r = parse_strict(c.text)) << c.text;
        ASSERT_FALSE(r) << c.text;
        EXPECT_NE(r.error().find("number overflow"), std::string::npos) << r.error();
        // The rows with 400 digits leave number null: for them just the kind of error is checked,
        // not how the message quotes the number.
        if (c.number) {
            EXPECT_NE(r.error().find(c.number), std::string::npos) << r.error();
        }
    }
    // The largest finite doubles still read.
    EXPECT_TRUE(parse_strict("1.7976931348623157e308"));
    EXPECT_TRUE(parse_strict("-1e-400"));  // underflows to zero
}

TEST(StrictJsonDecode, ScalarsTable) {
    struct Case {
        const char* text;
        // A std::function, because each row holds a decoder for a different C++ type behind one
        // signature.
        std::function<Result<std::string>(const Json&)> decode;
        const char* want;  // value text, or "!" + error
    };
    // The argument is used for its type alone: as(std::uint32_t{}) yields a function that decodes
    // a u32 and renders the result as text, so that one table can cover all the types.
    auto as = [](auto tag) {
        using T = decltype(tag);
        return [](const Json& v) -> Result<std::string> {
            auto r = decode<T>(v);
            if (!r) return fail(r.error());
            // The branches must be chosen at compile time, since std::to_string does not accept a
            // std::string. A bool gets its own branch because to_string would print it as 1 or 0.
            if constexpr (std::is_same_v<T, std::string>) return *r;
            else if constexpr (std::is_same_v<T, bool>) return std::string(*r ? "true" : "false");
            else return std::to_string(*r);
        };
    };
    // Rows sit on the edges: 4294967295 is the largest u32 and 4294967296 is refused as an invalid
    // value, not wrapped to 0. A number written with a fraction is an invalid type for an integer,
    // even 1.0. No scalar is converted from another kind, so "5" in quotes is not a number.
    const Case cases[] = {
        {"5", as(std::uint32_t{}), "5"},
        {"4294967295", as(std::uint32_t{}), "4294967295"},
        {"4294967296", as(std::uint32_t{}), "!invalid value: integer `4294967296`, expected u32"},
        {"-1", as(std::uint32_t{}), "!invalid value: integer `-1`, expected u32"},
        {"1.5", as(std::uint32_t{}), "!invalid type: floating point `1.5`, expected u32"},
        {"1.0", as(std::uint64_t{}), "!invalid type: floating point `1.0`, expected u64"},
        {"65536", as(std::uint16_t{}), "!invalid value: integer `65536`, expected u16"},
        {"18446744073709551615", as(std::uint64_t{}), "18446744073709551615"},
        {"\"5\"", as(std::uint32_t{}), "!invalid type: string \"5\", expected u32"},
        {"true", as(std::uint32_t{}), "!invalid type: boolean `true`, expected u32"},
        {"null", as(std::string{}), "!invalid type: null, expected a string"},
        {"\"hi\"", as(std::string{}), "hi"},
        {"[1]", as(std::string{}), "!invalid type: sequence, expected a string"},
        {"{}", as(bool{}), "!invalid type: map, expected a boolean"},
        {"-3", as(std::int32_t{}), "-3"},
        {"3000000000", as(std::int32_t{}), "!invalid value: integer `3000000000`, expected i32"},
    };
    for (const auto& c : cases) {
        auto r = c.decode(Json::parse(c.text));
        // The "!" folds value and error into one string, so a row that wrongly succeeds or fails
        // shows up in the same comparison.
        std::string got = r ? *r : "!" + r.error();
        EXPECT_EQ(got, c.want) << c.text;
    }
}

// A Json made from a C++ int is held as signed, unlike a non-negative number read from text, so
// the unsigned decoder has to take both. Out of range is refused, not wrapped: 300 is above the
// 255 of a u8.
TEST(StrictJsonDecode, UnsignedFromValuesBuiltInCode) {
    EXPECT_EQ(decode<std::uint32_t>(Json(5)).value_or(0), 5u);  // held as a signed integer
    EXPECT_FALSE(decode<std::uint32_t>(Json(-5)));
    EXPECT_FALSE(decode<std::uint8_t>(Json(300)));
}

TEST(StrictJsonDecode, RecordObjectAndArrayForms) {
    // The key "extra" is not declared and is skipped, because Request does not set
    // json_deny_unknown.
    auto obj = decode<Request>(Json::parse(
        R"({"modelFile":"m.gguf","messages":[{"role":"user","content":"hi"}],"maxTokens":null,"extra":1})"));
    ASSERT_TRUE(obj) << obj.error();
    EXPECT_EQ(obj->model_file, "m.gguf");
    EXPECT_FALSE(obj->max_tokens);  // null is none
    EXPECT_FALSE(obj->stop);        // absent is none
    ASSERT_EQ(obj->messages.size(), 1u);
    EXPECT_EQ(obj->messages[0].content, "hi");

    // By position: model file, max tokens, messages, stop. In the raw string \n is a two-character
    // JSON escape, which parsing turns into one newline.
    auto arr = decode<Request>(Json::parse(R"(["m.gguf", 16, [], ["\n"]])"));
    ASSERT_TRUE(arr) << arr.error();
    EXPECT_EQ(arr->max_tokens, 16u);
    EXPECT_EQ(arr->stop->at(0), "\n");

    struct Case {
        const char* text;
        const char* error;
    };
    // The array form needs exactly one element per field, so both 2 and 5 elements are refused by
    // length, and an optional field must still be given, as null. Errors inside a nested record
    // come out without a path to it.
    const Case errors[] = {
        {R"({"messages":[]})", "missing field `modelFile`"},
        {R"({"modelFile":"m","messages":[{"role":"user"}]})", "missing field `content`"},
        {R"({"modelFile":"m","messages":[],"maxTokens":-2})", "invalid value: integer `-2`, expected u32"},
        {R"(["m", 1])", "invalid length 2, expected struct Request with 4 elements"},
        {R"(["m", 1, [], null, 5])", "invalid length 5, expected struct Request with 4 elements"},
        {R"("m")", "invalid type: string \"m\", expected struct Request"},
        {R"({"modelFile":"m","messages":[["user","hi"]]})", "invalid type: sequence, expected struct Message"},
    };
    for (const auto& c : errors) {
        auto r = decode<Request>(Json::parse(c.text));
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error(), c.error) << c.text;
    }
}

TEST(StrictJsonDecode, DenyUnknownAndDefaults) {
    auto d = decode<Strict>(Json::parse("{}"));
    ASSERT_TRUE(d);
    EXPECT_EQ(d->port, 7);
    // The declared key is valid, so the refusal can come only from "host".
    auto u = decode<Strict>(Json::parse(R"({"port":1,"host":"x"})"));
    ASSERT_FALSE(u);
    EXPECT_EQ(u.error(), "unknown field `host`, expected one of `port`");
}

TEST(StrictJsonEncode, KeepsDeclaredMemberOrder) {
    Request r{"m.gguf", 3, {{"user", "hi"}}, std::nullopt};
    // Sorted keys would put maxTokens first; the expected text starts with modelFile, as declared.
    // An empty optional is written as null and not left out.
    EXPECT_EQ(encode(r).dump(),
              R"({"modelFile":"m.gguf","maxTokens":3,"messages":[{"role":"user","content":"hi"}],"stop":null})");
}

}  // namespace
}  // namespace quill::json

namespace quill::json {
namespace {
enum class Shot { wide, medium, close_up };
// Uses the enum both as a required field and inside an optional, so the names must work through
// the record code too.
struct Framing {
    Shot shot = Shot::wide;
    std::optional<Shot> next;
    static constexpr std::string_view json_name = "Framing";
    static constexpr auto json_fields = std::make_tuple(field("shot", &Framing::shot), field("next", &Framing::next));
};
}  // namespace

// An explicit specialization must stand in a namespace enclosing the template, which the anonymous
// one is not, so that one is closed above and reopened below. It must also come before the first
// decode or encode of Shot.
template <>
inline constexpr auto enum_names<Shot> =
    names_of<Shot>({{Shot::wide, "wide"}, {Shot::medium, "medium"}, {Shot::close_up, "closeUp"}});

namespace {

TEST(StrictJsonEnum, NamesBothWays) {
    struct Case {
        const char* text;
        std::optional<Shot> shot;
        const char* error;
    };
    // The JSON name is what counts: "closeUp" is read, while the C++ spelling close_up is refused.
    // The message lists the names in the order of the table. A number is refused as a wrong type
    // before any name is looked up.
    const Case cases[] = {
        {R"("wide")", Shot::wide, ""},
        {R"("closeUp")", Shot::close_up, ""},
        {R"("close_up")", std::nullopt, "unknown variant `close_up`, expected one of `wide`, `medium`, `closeUp`"},
        {R"("")", std::nullopt, "unknown variant ``, expected one of `wide`, `medium`, `closeUp`"},
        {"1", std::nullopt, "invalid type: integer `1`, expected a string"},
        {"null", std::nullopt, "invalid type: null, expected a string"},
    };
    for (const auto& c : cases) {
        const auto r = decode<Shot>(Json::parse(c.text));
        if (c.shot) {
            ASSERT_TRUE(r) << c.text << ": " << r.error();
            EXPECT_EQ(*r, *c.shot) << c.text;
        } else {
            ASSERT_FALSE(r) << c.text;
            EXPECT_EQ(r.error(), c.error) << c.text;
        }
    }
    EXPECT_EQ(encode(Framing{Shot::medium, Shot::close_up}).dump(), R"({"shot":"medium","next":"closeUp"})");
    EXPECT_EQ(enum_name(Shot::close_up), "closeUp");
    // A round trip through Json without text: the empty optional becomes null and comes back
    // empty.
    const auto back = decode<Framing>(encode(Framing{Shot::close_up, std::nullopt}));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->shot, Shot::close_up);
    EXPECT_FALSE(back->next);
}

}  // namespace
}  // namespace quill::json
