#include "core/durable_file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <vector>

#include "core/private_files.hpp"
#include "temp_folder.hpp"

namespace quill {
namespace {
namespace fs = std::filesystem;

class DurableFileTest : public ::testing::Test {
protected:
    void SetUp() override { old_mask_ = ::umask(022); }
    void TearDown() override {
        test_set_fs_hook({});
        ::umask(old_mask_);
    }
    static std::string read(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    static void write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(root_)) out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }
    static DurableResult<> write_durably(const fs::path& target, std::string_view text, const DurableOptions& o = {}) {
        auto file = DurableFile::create(target, o);
        if (!file) return std::unexpected(file.error());
        if (auto w = write_all(file->fd(), text.data(), text.size()); !w)
            return std::unexpected(DurableError{DurableStep::sync, w.error()});
        return file->commit();
    }
    testing::TempFolder folder_{"quill-durable"};
    fs::path root_ = folder_.path();
    mode_t old_mask_{};
};

TEST_F(DurableFileTest, StepsRunInOrderAndTheFolderIsSyncedAfterTheRename) {
    std::vector<DurableStep> steps;
    test_set_fs_hook([&steps](DurableStep step, std::string_view name) {
        EXPECT_EQ(name, "f.txt");
        steps.push_back(step);
        return 0;
    });
    ASSERT_TRUE(write_durably(root_ / "f.txt", "new"));
    EXPECT_EQ(steps, (std::vector<DurableStep>{DurableStep::open_folder, DurableStep::create, DurableStep::sync,
                                               DurableStep::place, DurableStep::sync_folder}));
    EXPECT_EQ(read(root_ / "f.txt"), "new");
    EXPECT_EQ(names(), std::vector<std::string>{"f.txt"});
}

TEST_F(DurableFileTest, AFailedStepBeforeTheRenameLeavesTheTargetAndNoTemporary) {
    for (DurableStep failing : {DurableStep::open_folder, DurableStep::create, DurableStep::sync, DurableStep::place}) {
        write(root_ / "f.txt", "old");
        test_set_fs_hook([failing](DurableStep step, std::string_view) { return step == failing ? ENOSPC : 0; });
        auto r = write_durably(root_ / "f.txt", "new");
        ASSERT_FALSE(r) << static_cast<int>(failing);
        EXPECT_EQ(r.error().step, failing);
        EXPECT_EQ(r.error().code, std::errc::no_space_on_device);
        EXPECT_EQ(read(root_ / "f.txt"), "old");
        EXPECT_EQ(names(), std::vector<std::string>{"f.txt"});
    }
}

TEST_F(DurableFileTest, AFolderThatCannotBeSyncedIsReportedWithTheFileInPlace) {
    test_set_fs_hook([](DurableStep step, std::string_view) { return step == DurableStep::sync_folder ? EIO : 0; });
    auto r = write_durably(root_ / "f.txt", "new");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().step, DurableStep::sync_folder);
    EXPECT_EQ(read(root_ / "f.txt"), "new");
    // write_file_atomic counts the file as written: the rename is done.
    EXPECT_TRUE(write_file_atomic(root_ / "g.txt", "g"));
    EXPECT_EQ(read(root_ / "g.txt"), "g");
}

TEST_F(DurableFileTest, NoReplaceNeverTouchesAnExistingFileAndKeepsTheTemporaryForAnotherName) {
    write(root_ / "f.txt", "old");
    auto file = DurableFile::create(root_ / "f.txt", {.no_replace = true, .temp_suffix = ".part"});
    ASSERT_TRUE(file);
    ASSERT_TRUE(write_all(file->fd(), "new", 3));
    auto taken = file->commit();
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error().step, DurableStep::place);
    EXPECT_EQ(taken.error().code, std::errc::file_exists);
    EXPECT_EQ(read(root_ / "f.txt"), "old");
    ASSERT_TRUE(file->commit_as("f (2).txt"));
    EXPECT_EQ(read(root_ / "f (2).txt"), "new");
    EXPECT_EQ(names(), (std::vector<std::string>{"f (2).txt", "f.txt"}));
}

TEST_F(DurableFileTest, ModeIsExactOrUnderTheMask) {
    ::umask(077);
    ASSERT_TRUE(write_durably(root_ / "exact", "x", {.mode = 0640}));
    ASSERT_TRUE(write_durably(root_ / "masked", "x", {.mode = 0640, .exact_mode = false}));
    struct stat st {};
    ASSERT_EQ(::stat((root_ / "exact").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    ASSERT_EQ(::stat((root_ / "masked").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(DurableFileTest, ALinkAtTheTargetIsReplacedNeverWrittenThrough) {
    write(root_ / "victim", "keep");
    fs::create_symlink(root_ / "victim", root_ / "f.txt");
    ASSERT_TRUE(write_durably(root_ / "f.txt", "new"));
    EXPECT_EQ(read(root_ / "victim"), "keep");
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(root_ / "f.txt")));
    EXPECT_EQ(read(root_ / "f.txt"), "new");
}

TEST_F(DurableFileTest, AFixedTemporaryNameIsReusedButNeverFollowed) {
    write(root_ / "f.txt.part", "stale and longer");  // left by a crash
    ASSERT_TRUE(write_durably(root_ / "f.txt", "new", {.temp_name = "f.txt.part"}));
    EXPECT_EQ(read(root_ / "f.txt"), "new");
    EXPECT_EQ(names(), std::vector<std::string>{"f.txt"});

    write(root_ / "victim", "keep");
    fs::create_symlink(root_ / "victim", root_ / "f.txt.part");
    auto linked = DurableFile::create(root_ / "f.txt", {.temp_name = "f.txt.part"});
    ASSERT_FALSE(linked);
    EXPECT_EQ(linked.error().step, DurableStep::create);
    EXPECT_EQ(linked.error().code.value(), ELOOP);
    EXPECT_EQ(read(root_ / "victim"), "keep");
    EXPECT_EQ(read(root_ / "f.txt"), "new");
}

TEST_F(DurableFileTest, ADroppedFileLeavesNothing) {
    {
        auto file = DurableFile::create(root_ / "f.txt");
        ASSERT_TRUE(file);
        ASSERT_TRUE(write_all(file->fd(), "half", 4));
    }
    EXPECT_TRUE(names().empty());
    auto missing = DurableFile::create(root_ / "no" / "f.txt");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().step, DurableStep::open_folder);
    EXPECT_EQ(missing.error().code, std::errc::no_such_file_or_directory);
}

TEST(ErrnoText, ReadsAsTheSystemsMessage) {
    EXPECT_EQ(errno_text(ENOENT), "No such file or directory (os error 2)");
    EXPECT_EQ(errno_message(ENOENT), "No such file or directory");
    EXPECT_EQ(errno_code(ENOENT), std::errc::no_such_file_or_directory);
}

}  // namespace
}  // namespace quill
