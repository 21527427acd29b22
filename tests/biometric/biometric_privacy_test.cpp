/*
 * Calls the biometric and privacy cover handlers directly and checks their replies and error texts
 * on a headless application. The fixture builds a call from a name and a JSON payload, hands it to
 * the handler and returns the result. On this platform authentication answers false, and turning
 * the cover on is an error while turning it off succeeds. The handlers share one application
 * within a test, so its recorded events and exit code show any side effects.
 */
#include <gtest/gtest.h>

#include "biometric/biometric_commands.hpp"
#include "command_harness.hpp"
#include "privacy_cover/privacy_cover_commands.hpp"

namespace quill::commands {
namespace {

class DesktopCommandsTest : public ::testing::Test {
protected:
    // The handler is chosen by body alone; name only goes into the call, so the two must be kept
    // in step by the caller.
    CommandResult run(CommandHandler body, std::string name, json::Json payload) {
        auto call = harness_.call(std::move(name), std::move(payload));
        return body(call);
    }

    shell::testing::HeadlessApp app_{"/tmp/unused-biometric"};
    // Built from app_, so it has to be declared after it.
    quill::testing::CommandHarness harness_{app_};
};

TEST_F(DesktopCommandsTest, BiometricStatusIsUnavailableInMemberOrder) {
    // Repeating the call shows that asking does not change the answer.
    for (int i = 0; i < 3; ++i) {
        auto r = run(biometric_available, "biometric_available", json::Json::object());
        ASSERT_TRUE(r);
        // Comparing the dumped text, not the parsed value, is what pins the order of the members.
        EXPECT_EQ(std::get<json::Json>(r->value).dump(), R"({"available":false,"kind":"platform"})");
    }
}

TEST_F(DesktopCommandsTest, RepliesAndArgumentErrors) {
    struct Case {
        CommandHandler body;
        std::string name;
        json::Json payload;
        std::optional<std::string> reply;  // the JSON text, or none for an error
        std::string error_start;
    } cases[] = {
        {biometric_authenticate, "biometric_authenticate", {{"reason", "Unlock the vault"}}, "false", ""},
        {biometric_authenticate, "biometric_authenticate", {{"reason", ""}}, "false", ""},
        {biometric_authenticate, "biometric_authenticate", json::Json::object(), std::nullopt,
         "invalid args `reason` for command `biometric_authenticate`: command biometric_authenticate missing "
         "required key reason"},
        {biometric_authenticate, "biometric_authenticate", {{"reason", 7}}, std::nullopt,
         "invalid args `reason` for command `biometric_authenticate`: "},
        {privacy_cover_set, "privacy_cover_set", {{"enabled", false}}, "null", ""},
        {privacy_cover_set, "privacy_cover_set", {{"enabled", true}}, std::nullopt, "privacy-cover-unavailable: "},
        {privacy_cover_set, "privacy_cover_set", json::Json::object(), std::nullopt,
         "invalid args `enabled` for command `privacy_cover_set`: command privacy_cover_set missing required key "
         "enabled"},
        {privacy_cover_set, "privacy_cover_set", {{"enabled", "yes"}}, std::nullopt,
         "invalid args `enabled` for command `privacy_cover_set`: "},
    };
    for (const auto& c : cases) {
        auto r = run(c.body, c.name, c.payload);
        // A row with a reply must match it exactly. An error row is matched by its start only, so
        // a wrong type, such as 7 for reason, need not fix the rest of the message.
        if (c.reply) {
            ASSERT_TRUE(r) << c.name << " " << c.payload.dump() << ": " << r.error();
            EXPECT_EQ(std::get<json::Json>(r->value).dump(), *c.reply);
        } else {
            ASSERT_FALSE(r) << c.name << " " << c.payload.dump();
            EXPECT_TRUE(r.error().starts_with(c.error_start)) << r.error();
        }
    }
}

// The failed switch-on must leave no state that makes the switch-off fail, and neither may emit an
// event or ask the application to exit.
TEST_F(DesktopCommandsTest, CoverOnThenOffLeavesNothingChanged) {
    auto on = run(privacy_cover_set, "privacy_cover_set", {{"enabled", true}});
    ASSERT_FALSE(on);
    auto off = run(privacy_cover_set, "privacy_cover_set", {{"enabled", false}});
    ASSERT_TRUE(off);
    EXPECT_TRUE(app_.recorded_events().snapshot().empty());
    EXPECT_FALSE(app_.exit_code());
}

}  // namespace
}  // namespace quill::commands
