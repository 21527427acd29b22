// What the OS plugin reads from the system, and the two texts it turns into
// its answers.
#include <gtest/gtest.h>

#include <sys/utsname.h>
#include <unistd.h>

#include "shell/plugins/system_facts.hpp"

namespace shell::plugins {
namespace {

TEST(SystemFacts, PosixLocaleNamesBecomeLanguageTags) {
    // The tag is the name up to the first `.` or `@`, with `_` turned into `-`: "pt_BR.utf8@x"
    // gives "pt-BR". "C.UTF-8" must give nothing, just like "C".
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"en_GB.UTF-8", "en-GB"}, {"de_DE@euro", "de-DE"}, {"pt_BR.utf8@x", "pt-BR"}, {"fr", "fr"},
        {"C", std::nullopt},      {"POSIX", std::nullopt}, {"C.UTF-8", std::nullopt}, {"", std::nullopt},
    };
    for (const auto& [name, tag] : cases) EXPECT_EQ(bcp47_of_posix_locale(name), tag) << name;
}

TEST(SystemFacts, VersionIdOfOsRelease) {
    EXPECT_EQ(os_release_version("NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\nID=debian\n"), "12");
    // Neither quotes nor a closing newline are required.
    EXPECT_EQ(os_release_version("ID=arch\nVERSION_ID=rolling"), "rolling");
    EXPECT_EQ(os_release_version("ID=x\nVERSION_ID='3.19'\n"), "3.19");
    // The key must match from the start of its line: "MY_VERSION_ID=1" contains "VERSION_ID=1" but
    // does not count.
    EXPECT_EQ(os_release_version("ID=x\nMY_VERSION_ID=1\n"), std::nullopt);
}

TEST(SystemFacts, ThisMachine) {
    ::setenv("LC_ALL", "", 1);
    ::setenv("LC_MESSAGES", "nb_NO.UTF-8", 1);
    // Read after both variables are set: an empty LC_ALL counts as unset, so LC_MESSAGES decides.
    const SystemFacts f = read_system_facts();
    utsname u{};
    ASSERT_EQ(::uname(&u), 0);
    EXPECT_EQ(f.arch, u.machine);
    // Zero-filled and passed one byte short, so the name stays terminated even when cut.
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    EXPECT_EQ(f.hostname, host);
    EXPECT_EQ(f.locale, "nb-NO");
    EXPECT_EQ(f.platform, "linux");
    EXPECT_EQ(f.family, "unix");
    EXPECT_EQ(f.eol, "\n");
    EXPECT_FALSE(f.version.empty());
}

}  // namespace
}  // namespace shell::plugins
