// The 2 GiB limit on sparse files: exactly 2 GiB is read whole, one byte
// more is refused before anything is read.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include "ai_read/approved_read.hpp"
#include "temp_folder.hpp"

namespace quill::ai_read {
namespace {
namespace fs = std::filesystem;

// Setting the length with ftruncate leaves a hole that reads as zeros, so the file takes almost no
// disk space. The size must be at least 3, since the marker is written at size - 3.
fs::path sparse(const fs::path& p, std::uint64_t size) {
    UniqueFd fd(::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    EXPECT_TRUE(fd);
    EXPECT_EQ(::ftruncate(fd.get(), static_cast<off_t>(size)), 0);
    EXPECT_EQ(::pwrite(fd.get(), "end", 3, static_cast<off_t>(size - 3)), 3);
    return p;
}

TEST(AiReadLarge, TwoGibibytesAreReadWholeAndOneByteMoreIsRefused) {
    testing::TempFolder dir("ai-read-large");
    const fs::path at_limit = sparse(dir / "limit.bin", k_max_read_bytes);
    {
        // The inner scope releases the 2 GiB buffer and the handle before the second file is
        // tried.
        auto handle = open_approved(at_limit);
        ASSERT_TRUE(handle) << handle.error();
        auto bytes = read_approved_file(at_limit, at_limit, handle->get());
        ASSERT_TRUE(bytes) << bytes.error();
        ASSERT_EQ(bytes->size(), k_max_read_bytes);
        // The marker sits in the last three bytes, so finding it shows that the read reached the
        // end.
        EXPECT_EQ(std::string(bytes->end() - 3, bytes->end()), "end");
    }
    // Opening this file still succeeds; the refusal comes from the read.
    const fs::path over = sparse(dir / "over.bin", k_max_read_bytes + 1);
    auto handle = open_approved(over);
    ASSERT_TRUE(handle) << handle.error();
    auto bytes = read_approved_file(over, over, handle->get());
    ASSERT_FALSE(bytes);
    EXPECT_EQ(bytes.error(), "that file is too large");
}

}  // namespace
}  // namespace quill::ai_read
