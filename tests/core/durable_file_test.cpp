/*
 * Runs DurableFile on real files in a temporary folder. A write goes through create, write_all on
 * the descriptor and commit, which puts the finished temporary at the target name. A hook sees the
 * steps as they happen and can make one fail by returning an errno value instead of 0. The tests
 * then compare file contents and the sorted names in the folder, so a temporary left behind shows
 * up as an extra name.
 */
#include "core/durable_file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <optional>
#include <vector>

#include "core/private_files.hpp"
#include "temp_folder.hpp"

namespace quill {
namespace {
namespace fs = std::filesystem;

class DurableFileTest : public ::testing::Test {
protected:
    // The mask belongs to the whole process: a fixed 022 makes modes predictable, and the old one
    // has to be put back.
    void SetUp() override { old_mask_ = ::umask(022); }
    void TearDown() override {
        // The hook outlives the test that set it and may hold references to that test's locals,
        // such as steps, so it is cleared before another test can write.
        test_set_fs_hook({});
        ::umask(old_mask_);
    }
    static std::string read(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    static void write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }
    // Sorted because directory_iterator promises no order.
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(root_)) out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }
    // The whole path in one call: create, write, commit. A failed write_all has no step of its own
    // and is reported as sync; returning early drops the file without placing it.
    static DurableResult<> write_durably(const fs::path& target, std::string_view text, const DurableOptions& o = {}) {
        auto file = DurableFile::create(target, o);
        if (!file) return std::unexpected(file.error());
        if (auto w = write_all(file->fd(), text.data(), text.size()); !w)
            return std::unexpected(DurableError{DurableStep::sync, w.error()});
        return file->commit();
    }
    // root_ is initialised from folder_, so folder_ has to stay declared before it.
    testing::TempFolder folder_{"quill-durable"};
    fs::path root_ = folder_.path();
    mode_t old_mask_{};
};

TEST_F(DurableFileTest, StepsRunInOrderAndTheFolderIsSyncedAfterTheRename) {
    std::vector<DurableStep> steps;
    test_set_fs_hook([&steps](DurableStep step, std::string_view name) {
        // Steps are reported under the target's name, not the temporary's.
        EXPECT_EQ(name, "f.txt");
        steps.push_back(step);
        return 0;
    });
    ASSERT_TRUE(write_durably(root_ / "f.txt", "new"));
    // The order is what makes the write durable: sync puts the bytes on disk before the name
    // points at them, and sync_folder then does the same for the rename.
    EXPECT_EQ(steps, (std::vector<DurableStep>{DurableStep::open_folder, DurableStep::create, DurableStep::sync,
                                               DurableStep::place, DurableStep::sync_folder}));
    EXPECT_EQ(read(root_ / "f.txt"), "new");
    EXPECT_EQ(names(), std::vector<std::string>{"f.txt"});
}

TEST_F(DurableFileTest, AFailedStepBeforeTheRenameLeavesTheTargetAndNoTemporary) {
    // sync_folder is left out because the new file is already in place by then; the next test
    // covers it.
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
    // An error does not by itself mean the old state still holds. The step tells: at sync_folder
    // the new contents are already under the name.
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
    // The refused commit kept the temporary and its bytes, so the same file can be placed under a
    // free name without being written again.
    ASSERT_TRUE(file->commit_as("f (2).txt"));
    EXPECT_EQ(read(root_ / "f (2).txt"), "new");
    EXPECT_EQ(names(), (std::vector<std::string>{"f (2).txt", "f.txt"}));
}

TEST_F(DurableFileTest, ModeIsExactOrUnderTheMask) {
    ::umask(077);
    // The mask of 077 would strip the group's read bit; exact_mode, which is on unless turned off,
    // keeps 0640 whole.
    ASSERT_TRUE(write_durably(root_ / "exact", "x", {.mode = 0640}));
    ASSERT_TRUE(write_durably(root_ / "masked", "x", {.mode = 0640, .exact_mode = false}));
    struct stat st {};
    ASSERT_EQ(::stat((root_ / "exact").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    ASSERT_EQ(::stat((root_ / "masked").c_str(), &st), 0);
    // 0640 with the bits of 077 taken away is 0600.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(DurableFileTest, ALinkAtTheTargetIsReplacedNeverWrittenThrough) {
    write(root_ / "victim", "keep");
    fs::create_symlink(root_ / "victim", root_ / "f.txt");
    ASSERT_TRUE(write_durably(root_ / "f.txt", "new"));
    EXPECT_EQ(read(root_ / "victim"), "keep");
    // symlink_status does not follow links, so this looks at the entry f.txt itself; plain status
    // would also accept a link to a regular file.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(root_ / "f.txt")));
    EXPECT_EQ(read(root_ / "f.txt"), "new");
}

TEST_F(DurableFileTest, AFixedTemporaryNameIsReusedButNeverFollowed) {
    // The stale text is longer than "new", so any bytes kept from it would show after the written
    // ones.
    write(root_ / "f.txt.part", "stale and longer");  // left by a crash
    ASSERT_TRUE(write_durably(root_ / "f.txt", "new", {.temp_name = "f.txt.part"}));
    EXPECT_EQ(read(root_ / "f.txt"), "new");
    EXPECT_EQ(names(), std::vector<std::string>{"f.txt"});

    write(root_ / "victim", "keep");
    fs::create_symlink(root_ / "victim", root_ / "f.txt.part");
    auto linked = DurableFile::create(root_ / "f.txt", {.temp_name = "f.txt.part"});
    // The link is refused at create, before anything is written, so both victim and f.txt keep
    // their contents.
    ASSERT_FALSE(linked);
    EXPECT_EQ(linked.error().step, DurableStep::create);
    EXPECT_EQ(linked.error().code.value(), ELOOP);
    EXPECT_EQ(read(root_ / "victim"), "keep");
    EXPECT_EQ(read(root_ / "f.txt"), "new");
}

TEST_F(DurableFileTest, ADroppedFileLeavesNothing) {
    {
        // Goes out of scope without a commit, so the destructor has to clear the half-written
        // temporary away.
        auto file = DurableFile::create(root_ / "f.txt");
        ASSERT_TRUE(file);
        ASSERT_TRUE(write_all(file->fd(), "half", 4));
    }
    EXPECT_TRUE(names().empty());
    auto missing = DurableFile::create(root_ / "no" / "f.txt");
    ASSERT_FALSE(missing);
    // A missing parent folder is not created; opening it fails first.
    EXPECT_EQ(missing.error().step, DurableStep::open_folder);
    EXPECT_EQ(missing.error().code, std::errc::no_such_file_or_directory);
}

// A file is replaced only while it is still the one the caller saw; one that
// took its place meanwhile stays, and a missing one is simply placed.
TEST_F(DurableFileTest, ReplacesOnlyTheFileItWasToldOf) {
    // meanwhile runs between the write and the commit, in the place of another program working in
    // the folder; placed says whether the commit should then succeed.
    struct Row {
        const char* what;
        std::function<void()> meanwhile;
        bool placed;
    };
    // Identity belongs to the file, not to its contents or name. Rewriting through ofstream
    // truncates the same file, so it still matches, while the rename brings a different file to
    // the name.
    const Row rows[] = {
        {"the same file", [] {}, true},
        {"the same file, rewritten in place", [this] { write(root_ / "f.txt", "rewritten"); }, true},
        {"another file put at the name", [this] {
             write(root_ / "other", "someone else's");
             fs::rename(root_ / "other", root_ / "f.txt");
         }, false},
        {"the file removed", [this] { fs::remove(root_ / "f.txt"); }, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        write(root_ / "f.txt", "old");
        UniqueFd dir(::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        // Taken before meanwhile runs, so it names the file holding "old" whatever is at f.txt by
        // the time of the commit.
        const std::optional<FileIdentity> seen = file_identity_at(dir.get(), "f.txt");
        ASSERT_TRUE(seen);
        {
            auto file = DurableFile::create_at(dir.get(), "f.txt", {.replaces_only = seen});
            ASSERT_TRUE(file);
            ASSERT_TRUE(write_all(file->fd(), "new", 3));
            row.meanwhile();
            auto placed = file->commit();
            if (row.placed) {
                ASSERT_TRUE(placed);
                EXPECT_EQ(read(root_ / "f.txt"), "new");
            } else {
                ASSERT_FALSE(placed);
                EXPECT_EQ(placed.error().step, DurableStep::place);
                EXPECT_EQ(placed.error().code, std::errc::file_exists);
                EXPECT_EQ(read(root_ / "f.txt"), "someone else's");
            }
        }
        // Checked after the inner scope, when the destructor has dealt with a temporary that was
        // not placed.
        EXPECT_EQ(names(), std::vector<std::string>{"f.txt"});
    }
}

// An unnamed temporary is in the folder under no name while it is written;
// it replaces a file, or takes a free name without replacing one.
TEST_F(DurableFileTest, AnUnnamedTemporaryHasNoNameUntilItIsPlaced) {
    for (bool no_replace : {false, true}) {
        SCOPED_TRACE(no_replace ? "no replace" : "replace");
        write(root_ / "f.txt", "old");
        auto file = DurableFile::create(root_ / "f.txt", {.no_replace = no_replace, .unnamed = true});
        ASSERT_TRUE(file);
        ASSERT_TRUE(write_all(file->fd(), "new", 3));
        EXPECT_EQ(names(), std::vector<std::string>{"f.txt"});
        auto placed = file->commit();
        if (no_replace) {
            ASSERT_FALSE(placed);
            EXPECT_EQ(placed.error().code, std::errc::file_exists);
            EXPECT_EQ(read(root_ / "f.txt"), "old");
            // A refused commit can be repeated under another name here too, although the temporary
            // never had a name of its own.
            ASSERT_TRUE(file->commit_as("g.txt"));
            EXPECT_EQ(read(root_ / "g.txt"), "new");
            // Removed so that the check of the names below holds for both passes.
            fs::remove(root_ / "g.txt");
        } else {
            ASSERT_TRUE(placed);
            EXPECT_EQ(read(root_ / "f.txt"), "new");
        }
        EXPECT_EQ(names(), std::vector<std::string>{"f.txt"});
    }
}

// A resumed temporary is taken with the bytes it has, and a write that is not
// placed leaves it for the next one.
TEST_F(DurableFileTest, AResumedTemporaryKeepsItsBytesAndStaysWhenNotPlaced) {
    write(root_ / "f.txt.part", "first half, ");
    write(root_ / "f.txt", "taken");
    // resume needs the fixed temp_name to find the earlier bytes, and no_replace makes the first
    // commit fail on the "taken" file.
    const DurableOptions resume{.no_replace = true, .temp_name = "f.txt.part", .resume = true};
    {
        auto file = DurableFile::create(root_ / "f.txt", resume);
        ASSERT_TRUE(file);
        // The end at offset 12 is the length of "first half, ", which shows that create did not
        // empty the file. The seek also makes the next write add to those bytes instead of going
        // over them.
        ASSERT_EQ(::lseek(file->fd(), 0, SEEK_END), 12);
        ASSERT_TRUE(write_all(file->fd(), "second", 6));
        auto taken = file->commit();
        ASSERT_FALSE(taken);
        EXPECT_EQ(taken.error().code, std::errc::file_exists);
    }
    // Unlike the dropped temporary of an ordinary write, this one is still on disk after its
    // DurableFile is gone, now with both parts.
    EXPECT_EQ(read(root_ / "f.txt.part"), "first half, second");
    fs::remove(root_ / "f.txt");
    auto file = DurableFile::create(root_ / "f.txt", resume);
    ASSERT_TRUE(file);
    // Nothing is written this time: the bytes already in the temporary are the whole file.
    ASSERT_TRUE(file->commit());
    EXPECT_EQ(read(root_ / "f.txt"), "first half, second");
    EXPECT_EQ(names(), std::vector<std::string>{"f.txt"});

    auto missing = DurableFile::create(root_ / "g.txt", {.temp_name = "g.txt.part", .resume = true});
    // With resume, a missing temporary is an error and not a fresh start.
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code, std::errc::no_such_file_or_directory);
}

// Only a regular file at a fixed temporary name is written: a folder or a
// fifo there is refused without being opened (a fifo would hold the write).
TEST_F(DurableFileTest, AFixedTemporaryNameThatIsNoRegularFileIsRefused) {
    fs::create_directory(root_ / "d.part");
    ASSERT_EQ(::mkfifo((root_ / "p.part").c_str(), 0644), 0);
    // The errno tells the two kinds apart: EISDIR for the folder, EINVAL for the fifo.
    const struct {
        const char* target;
        const char* temp;
        int error;
    } rows[] = {{"d", "d.part", EISDIR}, {"p", "p.part", EINVAL}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.temp);
        auto file = DurableFile::create(root_ / row.target, {.temp_name = row.temp});
        ASSERT_FALSE(file);
        EXPECT_EQ(file.error().step, DurableStep::create);
        EXPECT_EQ(file.error().code.value(), row.error);
    }
    // The refused entries are still there: create does not remove what it did not make.
    EXPECT_EQ(names(), (std::vector<std::string>{"d.part", "p.part"}));
}

TEST(ErrnoText, ReadsAsTheSystemsMessage) {
    // errno_text adds the number to the message, errno_message gives the message alone, and
    // errno_code compares equal to std::errc values.
    EXPECT_EQ(errno_text(ENOENT), "No such file or directory (os error 2)");
    EXPECT_EQ(errno_message(ENOENT), "No such file or directory");
    EXPECT_EQ(errno_code(ENOENT), std::errc::no_such_file_or_directory);
}

}  // namespace
}  // namespace quill
