// Crash safety: the move is cut short at every marker write and before every
// change it makes to the disk (the process ends with _exit, as in a crash),
// and the marker left behind must always lead back to a consistent state,
// by rollback and, once the copy finished, by commit, with every original
// file intact.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "core/fs_seam.hpp"
#include "folder_sync_migrate/marker_store.hpp"
#include "folder_sync_migrate/move_paths.hpp"
#include "move_fixture.hpp"

namespace quill::folder_sync_migrate {
namespace {
using namespace testing;

constexpr int k_op_crash_exit = 87;

// Runs `body` in a child process and returns its exit code.
int in_child(const std::function<int()>& body) {
    pid_t pid = ::fork();
    if (pid == 0) ::_exit(body());
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Ends the process before the n-th change to the disk from now on.
void crash_before_op(int n) {
    auto count = std::make_shared<int>(0);
    test_set_fs_hook([count, n](FsOp, std::string_view) {
        if (++*count == n) ::_exit(k_op_crash_exit);
        return 0;
    });
}

std::string big_bytes() {
    std::string s(3 * k_block_size + 5, '\0');
    for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>((i * 2654435761u) >> 13);
    return s;
}

struct Scenario {
    MoveTree t;
    Snapshot old_before, new_before;

    Scenario() {
        write_file(t.old_dir / "a.txt", "alpha");
        write_file(t.old_dir / "sub/b.bin", big_bytes());
        write_file(t.old_dir / "sub/deep/c.txt", "gamma");
        write_file(t.old_dir / "keep.txt", "kept in place");
        write_file(t.old_dir / "same.txt", "identical");
        write_file(t.old_dir / "diff.txt", "old folder's diff");
        write_file(t.old_dir / "skip.txt", "skipped");
        write_file(t.old_dir / "over.txt", "overwriting");
        write_file(t.new_dir / "same.txt", "identical");
        write_file(t.new_dir / "diff.txt", "new folder's diff");
        write_file(t.new_dir / "skip.txt", "already there");
        write_file(t.new_dir / "over.txt", "overwritten");
        write_file(t.new_dir / "other.txt", "unrelated");
        old_before = snapshot(t.old_dir);
        new_before = snapshot(t.new_dir);
    }

    CopyRequest request() const {
        return t.request({item("a.txt"), item("sub/b.bin"), item("sub/deep/c.txt"),
                          item("keep.txt", ConflictPolicy::keep_both, false), item("same.txt"), item("diff.txt"),
                          item("skip.txt", ConflictPolicy::skip), item("gone.txt"),
                          item("over.txt", ConflictPolicy::overwrite)},
                         {"sub/deep", "sub"});
    }

    // After a rollback: the old folder as it was, the new folder as it was
    // (but for the overwritten file, which may hold either content), no
    // marker.
    void expect_rolled_back(const std::string& where) const {
        EXPECT_EQ(snapshot(t.old_dir), old_before) << where;
        Snapshot now = snapshot(t.new_dir);
        if (now.count("over.txt") && now["over.txt"] == "overwriting") now["over.txt"] = "overwritten";
        EXPECT_EQ(now, new_before) << where;
        EXPECT_FALSE(fs::exists(t.markers / "proj.json")) << where;
    }

    // After a commit: every original file is in the new folder (or stays
    // in the old one by rule), nothing else is left.
    void expect_committed(const std::string& where) const {
        EXPECT_EQ(snapshot(t.old_dir), (Snapshot{{"keep.txt", "kept in place"}, {"skip.txt", "skipped"}})) << where;
        Snapshot expected = new_before;
        expected["a.txt"] = "alpha";
        expected["sub/"] = "";
        expected["sub/b.bin"] = big_bytes();
        expected["sub/deep/"] = "";
        expected["sub/deep/c.txt"] = "gamma";
        expected["keep.txt"] = "kept in place";
        expected["diff (2).txt"] = "old folder's diff";
        expected["over.txt"] = "overwriting";
        EXPECT_EQ(snapshot(t.new_dir), expected) << where;
        EXPECT_FALSE(fs::exists(t.markers / "proj.json")) << where;
    }
};

enum class Recovery { rollback, commit };

// Finishes a move that a crash interrupted, from the marker on disk.
void recover(const Scenario& s, Recovery how, const std::string& where) {
    auto m = read_move_marker(s.t.markers, s.t.project);
    ASSERT_TRUE(m) << where << ": " << m.error();
    if (!*m) {  // the crash came before the first write: nothing happened
        s.expect_rolled_back(where);
        return;
    }
    EXPECT_EQ(snapshot(s.t.old_dir), s.old_before) << where << ": a copy touched the old folder";
    if (how == Recovery::commit && (*m)->phase != MovePhase::copying) {
        auto c = commit_folder_move(s.t.markers, s.t.project);
        ASSERT_TRUE(c) << where << ": " << c.error();
        s.expect_committed(where);
        return;
    }
    if (how == Recovery::commit) {
        EXPECT_EQ(commit_folder_move(s.t.markers, s.t.project).error(),
                  "the copy did not finish; it can only be undone")
            << where;
    }
    auto r = roll_back_folder_move_by_id(s.t.markers, s.t.project);
    ASSERT_TRUE(r) << where << ": " << r.error();
    s.expect_rolled_back(where);
}

class Crash : public ::testing::TestWithParam<CopyOptions> {};
INSTANTIATE_TEST_SUITE_P(Grouping, Crash, ::testing::ValuesIn(grouping_modes()), mode_name);

TEST_P(Crash, AfterEveryMarkerWriteOfTheCopy) {
    int crashes = 0;
    for (unsigned k = 1;; ++k) {
        bool finished = false;
        for (Recovery how : {Recovery::rollback, Recovery::commit}) {
            Scenario s;
            const int code = in_child([&] {
                test_fail_after_marker_write(k);
                return copy_folder_move(s.t.markers, s.request(), {}, GetParam()) ? 0 : 3;
            });
            ASSERT_TRUE(code == 0 || code == k_marker_crash_exit) << "write " << k << ": exit " << code;
            finished = code == 0;
            const std::string where = "after marker write " + std::to_string(k);
            recover(s, how, where);
            if (::testing::Test::HasFatalFailure()) return;
        }
        if (finished) break;
        ++crashes;
    }
    EXPECT_GE(crashes, 2);
}

TEST_P(Crash, BeforeEveryChangeOfTheCopy) {
    int crashes = 0;
    for (int n = 1;; ++n) {
        bool finished = false;
        for (Recovery how : {Recovery::rollback, Recovery::commit}) {
            Scenario s;
            const int code = in_child([&] {
                crash_before_op(n);
                return copy_folder_move(s.t.markers, s.request(), {}, GetParam()) ? 0 : 3;
            });
            ASSERT_TRUE(code == 0 || code == k_op_crash_exit) << "change " << n << ": exit " << code;
            finished = code == 0;
            recover(s, how, "before change " + std::to_string(n));
            if (::testing::Test::HasFatalFailure()) return;
        }
        if (finished) break;
        ++crashes;
    }
    EXPECT_GE(crashes, 10);
}

// Copies the scenario, then cuts `finish` short before each of its changes
// in turn; `check` looks at what the crash left, then `finish` runs again and
// `expect` checks the end state.
void crash_while_finishing(const std::string& what, const std::function<bool(const Scenario&)>& finish,
                           const std::function<void(const Scenario&, const std::string&)>& check,
                           const std::function<void(const Scenario&, const std::string&)>& expect) {
    for (int n = 1;; ++n) {
        Scenario s;
        ASSERT_TRUE(s.t.copy(s.request()));
        const int code = in_child([&] {
            crash_before_op(n);
            return finish(s) ? 0 : 3;
        });
        ASSERT_TRUE(code == 0 || code == k_op_crash_exit) << n;
        const std::string where = what + ", before change " + std::to_string(n);
        if (code != 0) {
            check(s, where);
            ASSERT_TRUE(finish(s)) << where;
        }
        expect(s, where);
        if (code == 0) break;
    }
}

TEST(CrashFinishing, CommitCutShortIsFinishedByTheNextCommit) {
    crash_while_finishing(
        "commit", [](const Scenario& s) { return commit_folder_move(s.t.markers, s.t.project).has_value(); },
        [](const Scenario& s, const std::string& where) {
            auto m = read_move_marker(s.t.markers, s.t.project);
            ASSERT_TRUE(m && *m) << where;
            if ((*m)->phase == MovePhase::removing) {
                EXPECT_EQ(roll_back_folder_move_by_id(s.t.markers, s.t.project).error(),
                          "old copies are already being removed; the move can only be finished");
            }
        },
        [](const Scenario& s, const std::string& where) { s.expect_committed(where); });
}

TEST(CrashFinishing, CommitCutShortAfterItsMarkerWrite) {
    Scenario s;
    ASSERT_TRUE(s.t.copy(s.request()));
    const int code = in_child([&] {
        test_fail_after_marker_write(1);
        return commit_folder_move(s.t.markers, s.t.project) ? 0 : 3;
    });
    ASSERT_EQ(code, k_marker_crash_exit);
    EXPECT_EQ(snapshot(s.t.old_dir), s.old_before);
    ASSERT_TRUE(commit_folder_move(s.t.markers, s.t.project));
    s.expect_committed("commit after its marker write");
}

TEST(CrashFinishing, RollbackCutShortIsFinishedByTheNextRollback) {
    crash_while_finishing(
        "rollback", [](const Scenario& s) { return roll_back_folder_move_by_id(s.t.markers, s.t.project).has_value(); },
        [](const Scenario& s, const std::string& where) {
            EXPECT_EQ(snapshot(s.t.old_dir), s.old_before) << where;
        },
        [](const Scenario& s, const std::string& where) { s.expect_rolled_back(where); });
}

}  // namespace
}  // namespace quill::folder_sync_migrate
