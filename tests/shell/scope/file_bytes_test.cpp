// The bounded read of a regular file: what is not a regular file, or is
// larger than the cap, is refused on the open descriptor, and a fifo with
// no writer answers at once.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "shell/scope/file_bytes.hpp"
#include "temp_folder.hpp"

namespace shell::scope {
namespace {
namespace fs = std::filesystem;

TEST(ReadRegularFile, OnlyRegularFilesUpToTheCap) {
    quill::testing::TempFolder folder;
    const fs::path dir = folder.path();
    std::ofstream(dir / "small.png", std::ios::binary) << std::string(1000, 's');
    std::ofstream(dir / "exact.png", std::ios::binary) << std::string(4096, 'e');
    std::ofstream(dir / "large.png", std::ios::binary) << std::string(4097, 'l');
    ASSERT_EQ(::mkfifo((dir / "pipe.png").c_str(), 0600), 0);
    fs::create_symlink(dir / "small.png", dir / "link.png");
    struct Case {
        fs::path path;
        std::size_t size;  // read
        std::errc error;   // else
    };
    const Case cases[] = {
        {dir / "small.png", 1000, {}},
        {dir / "exact.png", 4096, {}},
        {dir / "link.png", 1000, {}},
        {dir / "large.png", 0, std::errc::file_too_large},
        {dir / "pipe.png", 0, std::errc::invalid_argument},
        {"/dev/zero", 0, std::errc::invalid_argument},
        {dir, 0, std::errc::invalid_argument},
        {dir / "missing.png", 0, std::errc::no_such_file_or_directory},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.string());
        auto r = read_regular_file(c.path, 4096);
        if (c.error == std::errc{}) {
            ASSERT_TRUE(r) << r.error().message();
            EXPECT_EQ(r->size(), c.size);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), c.error);
        }
    }
}

}  // namespace
}  // namespace shell::scope
