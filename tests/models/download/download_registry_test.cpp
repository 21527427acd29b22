/*
 * Exercises the table of running downloads without network or files. try_begin() hands out a lease
 * that occupies a key until it is destroyed, and a cancel only sets the flag which that lease
 * shares with the table. The cases cover exact and leading-text cancels, a lock poisoned by an
 * exception, and the text form of paths used as keys.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "models/download_registry.hpp"

namespace {

using namespace quill::models;

TEST(DownloadRegistry, OneEntryPerKeyWhileTheLeaseLives) {
    DownloadRegistry registry;
    {
        auto first = registry.try_begin("a.gguf");
        // The outer value says the registry could be used, the inner one that the key was free. A
        // taken key is thus an empty lease, not an error.
        ASSERT_TRUE(first.has_value() && first->has_value());
        auto second = registry.try_begin("a.gguf");
        ASSERT_TRUE(second.has_value());
        EXPECT_FALSE(second->has_value());
        EXPECT_TRUE(registry.cancel("a.gguf"));
        EXPECT_TRUE((*first)->flag()->load());
        EXPECT_FALSE(registry.cancel("a.ggu"));  // exact keys only
    }
    EXPECT_FALSE(registry.contains("a.gguf"));
    EXPECT_FALSE(registry.cancel("a.gguf"));
    auto again = registry.try_begin("a.gguf");
    ASSERT_TRUE(again.has_value() && again->has_value());
    EXPECT_FALSE((*again)->flag()->load());  // a fresh flag
}

TEST(DownloadRegistry, CancelByLeadingText) {
    DownloadRegistry registry;
    auto a = registry.try_begin("/m/custom/custom-a/x.bin");
    auto b = registry.try_begin("/m/custom/custom-ab/y.bin");
    auto c = registry.try_begin("/m/custom/custom-a/sub/z.bin");
    // The closing slash matters: custom-ab has a "b" in its place, so two of the three match.
    EXPECT_EQ(registry.cancel_prefix("/m/custom/custom-a/"), 2u);
    EXPECT_TRUE((*a)->flag()->load());
    EXPECT_FALSE((*b)->flag()->load());
    EXPECT_TRUE((*c)->flag()->load());
}

TEST(DownloadRegistry, PoisonedLockIsReportedAndLeavesTheEntry) {
    DownloadRegistry registry;
    auto lease = registry.try_begin("k");
    try {
        auto guard = registry.entries().lock("download registry");
        throw std::runtime_error("unwind while holding the lock");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(registry.try_begin("other").error(), "download registry poisoned");
    EXPECT_FALSE(registry.cancel("k"));
    // An empty prefix would match "k", so zero comes from the poisoned lock.
    EXPECT_EQ(registry.cancel_prefix(""), 0u);
    lease->reset();  // cannot remove its entry now
    EXPECT_TRUE(registry.entries().lock_anyway()->contains("k"));
}

TEST(PathKey, InvalidUtf8BecomesReplacement) {
    EXPECT_EQ(path_key("/m/\xfe.bin"), "/m/\xEF\xBF\xBD.bin");
    EXPECT_EQ(path_key("/m/\xC3\xA9\xE2\x82"), "/m/\xC3\xA9\xEF\xBF\xBD");
    // A0 cannot follow ED, so each of the three bytes is replaced separately, while the cut-off E2
    // 82 above gives one replacement.
    EXPECT_EQ(path_key("/m/\xED\xA0\x80"), "/m/\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // a surrogate
}
}  // namespace
