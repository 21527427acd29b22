// The test builds' millisecond hooks read from the environment: only a
// whole unsigned decimal number counts.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <optional>

#include "core/env_duration.hpp"

namespace quill {
namespace {

TEST(EnvDuration, OnlyAWholeUnsignedDecimalNumberIsADuration) {
    constexpr const char* k_name = "QUILLMARK_ENV_DURATION_TEST_MS";
    struct Case {
        const char* text;  // nullptr: unset
        std::optional<long long> ms;
    };
    const Case cases[] = {
        {nullptr, std::nullopt}, {"", std::nullopt},     {"250", 250},         {"0", 0},
        {"007", 7},              {"-5", std::nullopt},   {"+5", std::nullopt}, {" 5", std::nullopt},
        {"5 ", std::nullopt},    {"12x", std::nullopt},  {"1.5", std::nullopt},
        {"99999999999999999999", std::nullopt},  // past 64 bits
        {"9223372036854775807", 9223372036854775807LL},
        {"9223372036854775808", std::nullopt},   // past the duration's count
    };
    for (const Case& c : cases) {
        if (c.text) ::setenv(k_name, c.text, 1);
        else ::unsetenv(k_name);
        const auto got = milliseconds_from_env(k_name);
        ASSERT_EQ(got.has_value(), c.ms.has_value()) << (c.text ? c.text : "(unset)");
        if (got) {
            EXPECT_EQ(got->count(), *c.ms) << c.text;
        }
    }
    ::unsetenv(k_name);
}

}  // namespace
}  // namespace quill
