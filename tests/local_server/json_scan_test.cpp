// The fast JSON scan against nlohmann's reader: the same verdict on every
// text, the same strings out, and the top-level members where they are.
#include <gtest/gtest.h>

#include <random>

#include "core/utf8.hpp"
#include "local_server/json_scan.hpp"
#include "local_server/text.hpp"

namespace quill::local_server {
namespace {

// Holds the JSON scan to the verdict and the strings that nlohmann's reader gives. A list of fixed
// texts and a run of seeded random edits to one document both go through scan_json and the
// reference_accepts oracle below, and the two answers must agree. Further tests check that
// top-level members are found by decoded name while their values stay raw JSON text, which
// decode_json_string then turns into plain strings. The depth test uses parse_strict as a second
// oracle, so both readers must share one nesting limit.
bool reference_accepts(const std::string& text) { return nlohmann::json::accept(text); }

// Sound and broken texts are mixed without a mark, because the expected verdict comes from the
// reference.
const char* const k_texts[] = {
    R"({})", R"([])", R"("")", "0", "-0", "-0.5e+10", "1E5", "true", "false", "null", " \t\n\r{ } ",
    R"({"a":1,"b":[1,2,{"c":null}],"d":"x"})", R"([[[[[]]]]])", R"({"a":{"b":{"c":{}}}})",
    R"("\"\\\/\b\f\n\r\t\u00e9\ud83c\udfac")", R"({"k\u0041y":"v"})", R"(["a",])", R"({"a":1,})", R"({,})",
    R"({"a"})", R"({"a":})", R"({"a" 1})", R"([1 2])", "01", "1.", ".5", "-", "+1", "1e", "1e+", "0x10",
    "tru", "nul", "truex", R"("abc)", "\"a\tb\"", R"("\x")", R"("\u12")", R"("\ud800")", R"("\udc00x")",
    R"("\ud800\u0041")", "", " ", "{} {}", "[1]]", "[[1]", R"({"a":1}})", R"({1:2})", R"({"a":[}]})",
    R"([-])", "[1,-2.5,3e-7,0.0]", "\"caf\xc3\xa9\"",
};

TEST(JsonScan, SameVerdictAsTheReference) {
    for (const char* t : k_texts) {
        const std::string text = t;
        EXPECT_EQ(scan_json(text).has_value(), reference_accepts(text)) << text;
    }
}

TEST(JsonScan, SameVerdictOnMutatedDocuments) {
    const std::string base =
        R"({"type":"asset.put.chunk","uploadId":"u-1","index":12,"data":"QUJD\/+==","tags":["a",{"b":[1,2.5e3,-0]}],"x":null,"t":true,"s":"\u00e9\n"})";
    const std::string alphabet = "{}[]\",:\\ 0123456789.eE+-truefalsnul/u";
    // The fixed seed gives the same edits on each run, so a failing text can be met again.
    std::mt19937 rng(1234);
    int checked = 0;
    for (int round = 0; round < 20000; ++round) {
        std::string text = base;
        const int edits = 1 + static_cast<int>(rng() % 3);
        for (int e = 0; e < edits; ++e) {
            // The base is over a hundred characters long and at most three are erased, so the
            // modulus is never zero.
            const std::size_t at = rng() % text.size();
            switch (rng() % 3) {
                case 0: text.erase(at, 1); break;
                case 1: text.insert(at, 1, alphabet[rng() % alphabet.size()]); break;
                default: text[at] = alphabet[rng() % alphabet.size()]; break;
            }
        }
        if (!is_valid_utf8(text)) continue;
        ++checked;
        ASSERT_EQ(scan_json(text).has_value(), reference_accepts(text)) << text;
    }
    EXPECT_GT(checked, 10000);
}

TEST(JsonScan, TopLevelMembersAndDecodedStrings) {
    const std::string text = R"( {"type" : "hello", "n": [1, {"type":"inner"}], "type":"again", "k\u00e9y":"\u00e9\"\/"} )";
    auto scan = scan_json(text);
    ASSERT_TRUE(scan);
    EXPECT_TRUE(scan->is_object);
    // Four members are written but "type" comes twice, so three remain; the "type" inside the
    // array belongs to a deeper level and is not counted.
    ASSERT_EQ(scan->members.size(), 3u);
    EXPECT_EQ(scan->member("type"), R"("again")");  // the last one counts
    EXPECT_EQ(scan->member("n"), R"([1, {"type":"inner"}])");
    EXPECT_EQ(*decode_json_string(*scan->member("k\xc3\xa9y")), "\xc3\xa9\"/");
    const auto reference = nlohmann::json::parse(text);
    auto parsed = parse_json_object(text);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(nlohmann::json::parse(parsed->dump()), reference);
    EXPECT_FALSE(parse_json_object("[1]"));
    EXPECT_FALSE(scan_json("[1]")->is_object);
}

TEST(JsonScan, DecodesLikeTheReference) {
    const char* const strings[] = {R"("plain")", R"("")", R"("a\\b\"c\/d")", R"("\b\f\n\r\t")", R"("\u0000x")",
                                   R"("\u20ac \ud83c\udfac \u00E9")", "\"caf\xc3\xa9\""};
    for (const char* s : strings) EXPECT_EQ(*decode_json_string(s), nlohmann::json::parse(s).get<std::string>()) << s;
    EXPECT_FALSE(decode_json_string("12"));
    // The text ends in a lone backslash, with no closing quote.
    EXPECT_FALSE(decode_json_string(R"("ab\)"));
}

std::string nested_arrays(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

// As deep as the strict reader goes, and no deeper: the values handed out
// are then safe to copy and write, which recurse once per level.
TEST(JsonScan, RefusesNestingDeeperThanTheStrictReader) {
    const std::size_t most = json::k_max_json_depth;
    struct Case {
        std::string text;
        bool accepted;
    };
    // An enclosing object uses up one level itself: with most - 1 arrays inside it just fits, and
    // with most arrays it is one too deep.
    const Case cases[] = {
        {nested_arrays(most), true},
        {nested_arrays(most + 1), false},
        {R"({"tags":)" + nested_arrays(most - 1) + "}", true},
        {R"({"tags":)" + nested_arrays(most) + "}", false},
        {R"({"a":1,"b":)" + std::string(most, '{') + std::string(most, '}') + "}", false},
        {nested_arrays(100'000), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(scan_json(c.text).has_value(), c.accepted) << c.text.size();
        EXPECT_EQ(json::parse_strict(c.text).has_value(), c.accepted) << "the strict reader agrees";
    }
    EXPECT_FALSE(parse_json_object(R"({"type":"asset.put.begin","tags":)" + nested_arrays(100'000) + "}"));
}

}  // namespace
}  // namespace quill::local_server
