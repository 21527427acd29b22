/*
 * Checks how app_dirs picks its folders from the XDG variables and HOME, with each variable set
 * for the test and put back afterwards.
 */
#include "core/app_dirs.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace quill {
namespace {

// Keeps the earlier value, or the fact that there was none, so the destructor can restore either
// state. A null v unsets the variable.
struct EnvGuard {
    std::string name;
    std::optional<std::string> old;
    EnvGuard(const char* n, const char* v) : name(n) {
        if (const char* o = std::getenv(n)) old = o;
        if (v) setenv(n, v, 1);
        else unsetenv(n);
    }
    ~EnvGuard() {
        if (old) setenv(name.c_str(), old->c_str(), 1);
        else unsetenv(name.c_str());
    }
};

TEST(AppDirs, XdgVariablesThenHome) {
    EnvGuard home("HOME", "/home/tester");
    EnvGuard data("XDG_DATA_HOME", "/x/data");
    // A relative path is passed over, so config falls back to .config under HOME.
    EnvGuard config("XDG_CONFIG_HOME", "relative/not/used");
    EnvGuard cache("XDG_CACHE_HOME", nullptr);
    auto d = app_dirs("com.example.app");
    ASSERT_TRUE(d);
    EXPECT_EQ(d->data, "/x/data/com.example.app");
    EXPECT_EQ(d->local_data, d->data);
    EXPECT_EQ(d->config, "/home/tester/.config/com.example.app");
    EXPECT_EQ(d->cache, "/home/tester/.cache/com.example.app");
    EXPECT_EQ(d->log, "/x/data/com.example.app/logs");
    EXPECT_FALSE(std::filesystem::exists("/x/data"));  // asking creates nothing
}

}  // namespace
}  // namespace quill
