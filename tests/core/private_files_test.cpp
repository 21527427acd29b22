/*
 * Checks the permissions and the refusals of the functions that make private folders and files,
 * and that an atomic write leaves only its target behind. The fixture gives each test an empty
 * temporary folder under a fixed umask. Plain tests of hex text and of millisecond time follow,
 * which need no folder.
 */
#include "core/private_files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "core/hex.hpp"
#include "core/time.hpp"
#include "temp_folder.hpp"

namespace quill {
namespace {
namespace fs = std::filesystem;

class TempDir : public ::testing::Test {
protected:
    // With a mask of 022 an ordinary new file would be readable by others, so the 0600 and 0700
    // seen below come from the functions themselves. The mask is process-wide, hence the restore
    // in TearDown.
    void SetUp() override { old_mask_ = ::umask(022); }
    void TearDown() override { ::umask(old_mask_); }
    static unsigned mode_of(const fs::path& p) {
        // Zeroed so that a failed lstat reads as mode 0, which no test expects.
        struct stat st {};
        ::lstat(p.c_str(), &st);
        // Drops the file type and keeps the permission and special bits.
        return st.st_mode & 07777;
    }
    static std::string read(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    testing::TempFolder folder_{"quill-private"};
    fs::path root_ = folder_.path();
    mode_t old_mask_{};
};

TEST_F(TempDir, PrivateDirIsOneFolderWithMode0700) {
    const fs::path dir = root_ / "job";
    ASSERT_TRUE(create_private_dir(dir));
    EXPECT_EQ(mode_of(dir), 0700u);

    // An existing folder is an error and keeps its mode.
    ::chmod(dir.c_str(), 0755);
    auto again = create_private_dir(dir);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), std::errc::file_exists);
    EXPECT_EQ(mode_of(dir), 0755u);

    // No parents are made.
    auto deep = create_private_dir(root_ / "missing" / "child");
    ASSERT_FALSE(deep);
    EXPECT_EQ(deep.error(), std::errc::no_such_file_or_directory);
    EXPECT_FALSE(fs::exists(root_ / "missing"));

    // A file or a link at the path is refused too.
    std::ofstream(root_ / "file") << "x";
    // The link's target does not exist, yet the link itself still occupies the path.
    fs::create_symlink(root_ / "nowhere", root_ / "link");
    EXPECT_EQ(create_private_dir(root_ / "file").error(), std::errc::file_exists);
    EXPECT_EQ(create_private_dir(root_ / "link").error(), std::errc::file_exists);
}

TEST_F(TempDir, PrivateFileIsNewWithMode0600) {
    const fs::path f = root_ / "input.bin";
    // The length is given because the data starts with a zero byte, which would end a plain C
    // string at once: 2 bytes and 7 letters make 9.
    ASSERT_TRUE(write_private_file(f, std::string_view("\x00\x01payload", 9)));
    EXPECT_EQ(mode_of(f), 0600u);
    EXPECT_EQ(read(f), std::string("\x00\x01payload", 9));

    auto again = write_private_file(f, "other");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), std::errc::file_exists);
    EXPECT_EQ(read(f), std::string("\x00\x01payload", 9));

    ASSERT_TRUE(write_private_file(root_ / "empty", ""));
    EXPECT_EQ(fs::file_size(root_ / "empty"), 0u);

    // A planted link is not followed.
    fs::create_symlink(root_ / "target", root_ / "planted");
    EXPECT_FALSE(write_private_file(root_ / "planted", "x"));
    // Following the link would have created its target, so its absence shows the write stopped at
    // the link.
    EXPECT_FALSE(fs::exists(root_ / "target"));
}

TEST_F(TempDir, AtomicWriteReplacesWholeAndLeavesNoTemporary) {
    const fs::path f = root_ / "python.json";
    ASSERT_TRUE(write_file_atomic(f, "first", 0600));
    ASSERT_TRUE(write_file_atomic(f, "second", 0600));
    EXPECT_EQ(read(f), "second");
    EXPECT_EQ(mode_of(f), 0600u);
    // A temporary file left beside the target would make this count 2.
    std::size_t entries = 0;
    for ([[maybe_unused]] auto& e : fs::directory_iterator(root_)) ++entries;
    EXPECT_EQ(entries, 1u);
    // A missing folder fails and creates nothing.
    EXPECT_FALSE(write_file_atomic(root_ / "no" / "f", "x"));
}

TEST(Hex, DigitsAndRoundTrip) {
    EXPECT_EQ(hex_byte(0), "00");
    EXPECT_EQ(hex_byte(10), "0a");
    EXPECT_EQ(hex_byte(255), "ff");
    const std::uint8_t bytes[] = {0, 15, 16, 255};
    EXPECT_EQ(to_hex(bytes), "000f10ff");
    EXPECT_EQ(to_hex(std::span<const std::uint8_t>{}), "");
    EXPECT_EQ(to_hex(std::string(32, '\x7f')).size(), 64u);
    // Capital digits are accepted on reading, though to_hex writes small ones.
    EXPECT_EQ(from_hex("000F10ff"), std::vector<std::uint8_t>(std::begin(bytes), std::end(bytes)));
    // An odd number of digits is refused, and so is a character that is no hex digit.
    EXPECT_FALSE(from_hex("abc"));
    EXPECT_FALSE(from_hex("zz"));
}

TEST(NowMs, EpochRule) {
    using namespace std::chrono;
    // Times before the epoch become 0 instead of wrapping to a huge unsigned number.
    EXPECT_EQ(ms_since_epoch(system_clock::time_point{} - seconds(5)), 0u);
    // Two seconds and 3.999999 ms give 2003: the part below a millisecond is cut, not rounded.
    EXPECT_EQ(ms_since_epoch(system_clock::time_point{} + seconds(2) + nanoseconds(3'999'999)), 2003u);
    // A clock value in seconds would be far below this bound.
    EXPECT_GT(now_ms(), 1'700'000'000'000u);
}

}  // namespace
}  // namespace quill
