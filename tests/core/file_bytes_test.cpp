/*
 * Reads byte ranges of a file through a FileBytes, which open_file_bytes makes once from a path
 * and read_file_bytes then uses without the path. Ranges are checked against the size noted at
 * opening, so a file cut short later passes that check and fails in the read itself.
 */
#include "core/file_bytes.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <string>

#include "temp_folder.hpp"

namespace quill {
namespace {
namespace fs = std::filesystem;

void write(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// Folds both outcomes into one string, so a table row can expect either bytes or an error.
std::string read(const FileBytes& file, std::uint64_t offset, std::size_t size) {
    auto bytes = read_file_bytes(file, offset, size);
    return bytes ? std::string(bytes->begin(), bytes->end()) : "error: " + bytes.error();
}

TEST(FileBytes, RangesOfTheFileAndRangesOutsideIt) {
    testing::TempFolder folder("quill-file-bytes");
    write(folder.path() / "reply.bin", "0123456789");
    auto file = open_file_bytes(folder.path() / "reply.bin");
    ASSERT_TRUE(file) << file.error();
    EXPECT_EQ(file->size, 10u);
    struct Case {
        std::uint64_t offset;
        std::size_t size;
        std::string expected;
    };
    // With 10 bytes, offset 10 is fine for a size of 0, but 9 + 2 reaches 11, and offset 11 is
    // outside even for nothing. UINT64_MAX + 2 would wrap to 1 and look inside if the two were
    // simply added.
    const Case cases[] = {
        {0, 10, "0123456789"},
        {7, 3, "789"},
        {10, 0, ""},
        {9, 2, "error: outside the file's bytes"},
        {11, 0, "error: outside the file's bytes"},
        // An offset and size whose sum wraps is outside, not read.
        {UINT64_MAX, 2, "error: outside the file's bytes"},
        {2, SIZE_MAX, "error: outside the file's bytes"},
    };
    for (const auto& c : cases) EXPECT_EQ(read(*file, c.offset, c.size), c.expected) << c.offset << "+" << c.size;
}

TEST(FileBytes, AnUnlinkedFileStaysReadableAndAShrunkOneSaysSo) {
    testing::TempFolder folder("quill-file-bytes");
    const fs::path path = folder.path() / "reply.bin";
    write(path, "abcdef");
    auto file = open_file_bytes(path);
    ASSERT_TRUE(file) << file.error();
    // Opened before the removal, since afterwards no path leads to the file that ftruncate has to
    // cut.
    const UniqueFd writer(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(writer);
    const FileBytes copy = *file;
    fs::remove(path);
    // The name is gone, but the system keeps the data while a descriptor is open.
    EXPECT_EQ(read(copy, 1, 4), "bcde");
    ASSERT_EQ(::ftruncate(writer.get(), 3), 0);
    // The noted size is still 6, so the range is accepted, but only 3 bytes remain to read.
    EXPECT_EQ(read(*file, 0, 6), "error: the file ended early");
}

TEST(FileBytes, OnlyARegularFileOpensAndAPipeIsNotWaitedOn) {
    testing::TempFolder folder("quill-file-bytes");
    const fs::path pipe = folder.path() / "pipe";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    // A pipe with no writer: opening it to read would wait for one.
    auto piped = open_file_bytes(pipe);
    ASSERT_FALSE(piped);
    EXPECT_EQ(piped.error(), k_not_regular_file);
    auto folder_itself = open_file_bytes(folder.path());
    ASSERT_FALSE(folder_itself);
    EXPECT_EQ(folder_itself.error(), k_not_regular_file);
    auto missing = open_file_bytes(folder.path() / "gone");
    ASSERT_FALSE(missing);
    // A missing file keeps the system's own message and is not called irregular.
    EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
    // With no file behind it, even a range of no bytes is refused.
    EXPECT_EQ(read(FileBytes{}, 0, 0), "error: outside the file's bytes");
}

}  // namespace
}  // namespace quill
