// The strict base64 codec: the RFC 4648 vectors both ways, every refusal
// with its message, and a round trip over every length of a pattern.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/base64.hpp"

namespace quill {
namespace {

std::string text_of(const std::vector<std::uint8_t>& v) { return std::string(v.begin(), v.end()); }

// Each pair is checked in both directions, and base64_decoded_size must give the plain length from
// the coded text alone.
TEST(Base64, RfcVectorsBothWays) {
    const std::pair<std::string, std::string> vectors[] = {
        {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
    };
    for (const auto& [plain, coded] : vectors) {
        EXPECT_EQ(encode_base64(plain), coded);
        auto back = decode_base64(coded);
        ASSERT_TRUE(back) << coded << ": " << back.error();
        EXPECT_EQ(text_of(*back), plain);
        EXPECT_EQ(base64_decoded_size(coded).value(), plain.size());
    }
}

// The vector starts empty and grows by one byte a pass, so lengths 0 to 599 are covered, and with
// them each remainder modulo 3 and each form of padding.
TEST(Base64, EveryByteAndLengthRoundTrips) {
    std::vector<std::uint8_t> bytes;
    for (int i = 0; i < 600; ++i) {
        const std::string coded = encode_base64(bytes);
        EXPECT_EQ(coded.size(), base64_length(bytes.size()));
        EXPECT_TRUE(has_base64_shape(coded, bytes.size()));
        auto back = decode_base64(coded);
        ASSERT_TRUE(back) << back.error();
        ASSERT_EQ(*back, bytes);
        // 151 is odd, so 256 passes in a row give 256 different byte values; the first three are
        // 13, 164 and 59 (315 - 256).
        bytes.push_back(static_cast<std::uint8_t>(i * 151 + 13));
    }
}

TEST(Base64, Refusals) {
    struct Case {
        std::string text;
        std::string message;
    };
    // The length is judged before the characters: "Zm9v Zm9v  " has 11 and fails on that, while
    // "Zm9 Zm8=" has 8 and gets as far as the space at offset 3. Stray bits are those the padding
    // leaves over: in "Zh==" the h is 33, binary 100001, and its low four bits should be zero, as
    // they are in g (32). The NUL row passes its length, 4, since the literal alone would end at
    // "Zm".
    const Case cases[] = {
        {"Zg", "base64 text of 2 characters is not whole 4-character groups (padding missing or extra characters)"},
        {"Zm8", "base64 text of 3 characters is not whole 4-character groups (padding missing or extra characters)"},
        {"Zm9vY", "base64 text of 5 characters is not whole 4-character groups (padding missing or extra characters)"},
        {"Zh==", "base64 character at offset 1 has bits set past the end of the data"},
        {"Zm9=", "base64 character at offset 2 has bits set past the end of the data"},
        {"Zm-v", "'-' at offset 2 is not a base64 character"},
        {"Zm_v", "'_' at offset 2 is not a base64 character"},
        {"Zm9v Zm9v  ", "base64 text of 11 characters is not whole 4-character groups (padding missing or extra characters)"},
        {"Zm9v Zm8=", "base64 text of 9 characters is not whole 4-character groups (padding missing or extra characters)"},
        {"Zm9 Zm8=", "0x20 at offset 3 is not a base64 character"},
        {"Zm9v\nZm8=", "base64 text of 9 characters is not whole 4-character groups (padding missing or extra characters)"},
        {"Zm\r\nZm8=", "0x0D at offset 2 is not a base64 character"},
        {"Zg==Zg==", "padding \"=\" before the end of base64 text at offset 2"},
        {"Z===", "padding \"=\" before the end of base64 text at offset 1"},
        {"====", "padding \"=\" before the end of base64 text at offset 0"},
        {std::string("Zm\0v", 4), "0x00 at offset 2 is not a base64 character"},
        {"Zm\xC3\xA9", "0xC3 at offset 2 is not a base64 character"},
    };
    for (const auto& c : cases) {
        auto r = decode_base64(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error(), c.message) << c.text;
        // Asking only for the size must refuse the same texts in the same words as decoding does.
        EXPECT_EQ(base64_decoded_size(c.text).error(), c.message);
    }
}

TEST(Base64, EmptyTextIsNoBytes) {
    auto r = decode_base64("");
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->empty());
}

TEST(Base64, ShapeCheckLooksAtLengthAlphabetAndPaddingOnly) {
    EXPECT_TRUE(has_base64_shape("Zm8=", 2));
    EXPECT_TRUE(has_base64_shape("Zm9=", 2));  // stray bits: shape only
    // Four characters with one padding mark stand for 2 bytes, so a claim of 3 fails.
    EXPECT_FALSE(has_base64_shape("Zm8=", 3));
    EXPECT_FALSE(has_base64_shape("Zm8", 2));
    // Two padding marks leave only 1 byte.
    EXPECT_FALSE(has_base64_shape("Zm==", 2));
    EXPECT_FALSE(has_base64_shape("Z-8=", 2));
    EXPECT_TRUE(has_base64_shape("", 0));
}

}  // namespace
}  // namespace quill
