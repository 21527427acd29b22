// The token and field-value rules the page's requests and WebSocket
// handshakes are held to.
#include <gtest/gtest.h>

#include <string>

#include "net/http_fields.hpp"

namespace quill::net {
namespace {

TEST(HttpFields, TokensAreLettersDigitsAndTheSeparatorFreeMarks) {
    for (std::string_view ok : {"GET", "x-note", "X_Custom.1", "!#$%&'*+-.^_`|~", "0"})
        EXPECT_TRUE(is_http_token(ok)) << ok;
    const std::string_view refused[] = {"",       "two words", "a:b",  "a(b)", "semi;colon", "quote\"",
                                        "slash/", "tab\t",     "\xc3\xa9t\xc3\xa9", std::string_view("nul\0", 4)};
    for (std::string_view bad : refused) EXPECT_FALSE(is_http_token(bad)) << bad;
}

TEST(HttpFields, AValueMayHoldAnythingButTheBytesThatEndAField) {
    EXPECT_TRUE(check_header_syntax("X-Note", ""));
    EXPECT_TRUE(check_header_syntax("X-Note", "tab\tand \xc3\xa9 and ;,:"));
    const std::string_view ending[] = {"a\rb", "a\nb", std::string_view("a\0b", 3)};
    for (std::string_view bad : ending) {
        auto r = check_header_syntax("X-Note", bad);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "invalid value for header X-Note");
    }
    auto named = check_header_syntax("Bad Name", "fine");
    ASSERT_FALSE(named);
    EXPECT_EQ(named.error(), "invalid header name: Bad Name");
}

}  // namespace
}  // namespace quill::net
