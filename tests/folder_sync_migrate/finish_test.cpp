/*
 * Checks how a copied folder move is ended, either by a commit that removes the originals or by a
 * rollback that removes the copies. A typical test fills an old and a new folder, runs the copy,
 * then alters files, the marker or the outcome of single disk operations before it calls commit or
 * rollback. Both calls find the move through its marker, whose phase decides what is allowed:
 * copying can be undone but not committed, copied can go either way, removing can only be
 * committed. The file system hook and the path resolution mode outlive a single call, so the
 * fixtures reset them after each test.
 */
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include "core/fs_seam.hpp"
#include "folder_sync_migrate/beneath.hpp"
#include "folder_sync_migrate/move_json.hpp"
#include "folder_sync_migrate/move_paths.hpp"
#include "move_fixture.hpp"

namespace quill::folder_sync_migrate {
namespace {
using namespace testing;

class Finish : public ::testing::Test {
protected:
    // A failed ASSERT leaves the test body at once, so a hook still set there would act on the
    // next test. Some hooks also capture locals of the test by reference.
    void TearDown() override { test_set_fs_hook({}); }

    // Copies `items` and returns the marker left in phase `copied`.
    Marker copied(std::vector<CopyItem> items, std::vector<std::string> prune = {}) {
        // The checks here are EXPECTs because ASSERT can't be used in a function that returns a
        // value. After a failure the caller goes on with an empty marker.
        auto r = t.copy(t.request(std::move(items), std::move(prune)));
        EXPECT_TRUE(r) << r.error();
        auto m = t.marker();
        EXPECT_TRUE(m);
        return m ? *m : Marker{};
    }

    MoveTree t;
};

// Without a marker both calls succeed and touch nothing, so finishing a move a second time is
// harmless. A malformed project id is still an error, although there is no marker for it either.
TEST_F(Finish, NoMarkerIsNothingToDo) {
    write_file(t.old_dir / "a.txt", "A");
    auto c = commit_folder_move(t.markers, t.project);
    ASSERT_TRUE(c) << c.error();
    EXPECT_EQ(to_json(*c).dump(), R"({"removed":0,"changed":[],"kept":[]})");
    EXPECT_TRUE(roll_back_folder_move_by_id(t.markers, t.project));
    EXPECT_EQ(read_file(t.old_dir / "a.txt"), "A");
    EXPECT_EQ(commit_folder_move(t.markers, "bad/id").error(), "bad project id");
}

// Each file takes a different way through the commit. The two skip.txt and drop.txt items differ
// in the last argument alone, and that decides whether the original stays or goes when the new
// folder already had a file of that name.
TEST_F(Finish, CommitSortsOldFilesIntoRemovedChangedAndKept) {
    for (const char* f : {"same.txt", "grown.txt", "touched.txt", "stays.txt", "deleted.txt", "skip.txt", "drop.txt"})
        write_file(t.old_dir / f, "content");
    write_file(t.new_dir / "skip.txt", "theirs");
    write_file(t.new_dir / "drop.txt", "theirs");
    copied({item("same.txt"), item("grown.txt"), item("touched.txt"), item("stays.txt", ConflictPolicy::keep_both, false),
            item("deleted.txt"), item("skip.txt", ConflictPolicy::skip, true, false),
            item("drop.txt", ConflictPolicy::skip, true, true), item("never.txt")});
    // The size differs from the marker's, 15 bytes instead of 7, which is enough to count as
    // changed.
    write_file(t.old_dir / "grown.txt", "content, edited");
    // The bytes stay the same here; a different modification time alone makes the original count
    // as changed.
    set_mtime(t.old_dir / "touched.txt", 1500000000);
    fs::remove(t.old_dir / "deleted.txt");
    write_file(t.old_dir / "never.txt", "appeared after the copy");  // missing at copy time

    auto c = commit_folder_move(t.markers, t.project);
    ASSERT_TRUE(c) << c.error();
    // The two removed files are same.txt and drop.txt. deleted.txt is in no list, since an
    // original that is already gone is neither an error nor a removal. The lists follow the order
    // of the items in the request.
    EXPECT_EQ(to_json(*c).dump(),
              R"({"removed":2,"changed":["grown.txt","touched.txt"],"kept":["stays.txt","skip.txt","never.txt"]})");
    EXPECT_EQ(snapshot(t.old_dir), (Snapshot{{"grown.txt", "content, edited"},
                                             {"touched.txt", "content"},
                                             {"stays.txt", "content"},
                                             {"skip.txt", "content"},
                                             {"never.txt", "appeared after the copy"}}));
    EXPECT_EQ(read_file(t.new_dir / "same.txt"), "content");
    EXPECT_EQ(read_file(t.new_dir / "drop.txt"), "theirs");
    EXPECT_FALSE(fs::exists(t.markers / "proj.json"));
}

TEST_F(Finish, PhaseRules) {
    write_file(t.old_dir / "a.txt", "A");
    Marker m = copied({item("a.txt")});
    // The finished copy is relabelled as an unfinished one. The files are all in place, so only
    // the phase can make the commit refuse.
    m.phase = MovePhase::copying;
    ASSERT_TRUE(write_move_marker(t.markers, m));
    auto c = commit_folder_move(t.markers, t.project);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error(), "the copy did not finish; it can only be undone");
    EXPECT_EQ(read_file(t.old_dir / "a.txt"), "A");
    EXPECT_EQ(read_file(t.new_dir / "a.txt"), "A");
    // The refused commit must leave the marker usable, because this rollback still needs it to
    // find the copy.
    ASSERT_TRUE(roll_back_folder_move_by_id(t.markers, t.project));
    EXPECT_FALSE(fs::exists(t.new_dir / "a.txt"));
    EXPECT_FALSE(fs::exists(t.markers / "proj.json"));

    // The rollback deleted the marker, so it is written anew from the one in memory. The refusal
    // has to come from the phase alone, as the copy it names no longer exists.
    m.phase = MovePhase::removing;
    ASSERT_TRUE(write_move_marker(t.markers, m));
    auto r = roll_back_folder_move_by_id(t.markers, t.project);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "old copies are already being removed; the move can only be finished");

    // This is a JSON array that is never closed. Neither call may take a damaged marker for a
    // missing one, which would count as success. Only the start of the message is compared, as the
    // parser's own words follow it.
    write_file(t.markers / "proj.json", "[");
    EXPECT_TRUE(commit_folder_move(t.markers, t.project).error().starts_with("marker unreadable: "));
    EXPECT_TRUE(roll_back_folder_move_by_id(t.markers, t.project).error().starts_with("marker unreadable: "));
}

TEST_F(Finish, AFailedRemovalLeavesTheCommitToBeFinished) {
    for (const char* f : {"a.txt", "b.txt", "c.txt"}) write_file(t.old_dir / f, f);
    copied({item("a.txt"), item("b.txt"), item("c.txt")});
    // A hook that returns an errno value makes the operation fail with it; 0 lets the operation go
    // ahead.
    test_set_fs_hook(
        [](FsOp op, std::string_view what) { return op == FsOp::remove_file && what == "b.txt" ? EBUSY : 0; });
    auto c = commit_folder_move(t.markers, t.project);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error(), "remove old copy: Device or resource busy (os error 16)");
    // The phase was written before the first removal, so the marker already says that a.txt may be
    // gone and a rollback is refused.
    EXPECT_EQ(t.marker()->phase, MovePhase::removing);
    EXPECT_FALSE(fs::exists(t.old_dir / "a.txt"));
    EXPECT_TRUE(fs::exists(t.old_dir / "b.txt"));
    EXPECT_EQ(roll_back_folder_move_by_id(t.markers, t.project).error(),
              "old copies are already being removed; the move can only be finished");

    test_set_fs_hook({});
    c = commit_folder_move(t.markers, t.project);
    ASSERT_TRUE(c) << c.error();
    // The count covers this call alone: b.txt and c.txt. It also shows that the first commit
    // stopped at b.txt, since c.txt was still there to remove.
    EXPECT_EQ(c->removed, 2u);
    EXPECT_TRUE(snapshot(t.old_dir).empty());
    EXPECT_EQ(snapshot(t.new_dir), (Snapshot{{"a.txt", "a.txt"}, {"b.txt", "b.txt"}, {"c.txt", "c.txt"}}));
}

// Removing the marker is the last step of a commit. When it fails the commit reports an error even
// though the originals are gone, and a repeated commit has only the marker left to clear.
TEST_F(Finish, MarkerRemovalFailureIsTheResult) {
    write_file(t.old_dir / "a.txt", "A");
    copied({item("a.txt")});
    test_set_fs_hook([](FsOp op, std::string_view) { return op == FsOp::marker_remove ? EROFS : 0; });
    auto c = commit_folder_move(t.markers, t.project);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error(), "marker: Read-only file system (os error 30)");
    EXPECT_FALSE(fs::exists(t.old_dir / "a.txt"));  // the removals stay done
    test_set_fs_hook({});
    // The original was removed by the first call, so the second one counts nothing and still
    // succeeds.
    EXPECT_EQ(commit_folder_move(t.markers, t.project)->removed, 0u);
    EXPECT_FALSE(fs::exists(t.markers / "proj.json"));
}

// A rollback takes back only what the move created and nobody has changed since. The edited copy
// stays and keeps its folder, while Plain goes together with its file. An overwritten file keeps
// the copied content, since its former bytes are not restored.
TEST_F(Finish, RollbackKeepsWhatIsNotItsOwn) {
    write_file(t.old_dir / "over.txt", "copied content");
    write_file(t.new_dir / "over.txt", "was there");
    write_file(t.old_dir / "Edited/e.txt", "copy");
    write_file(t.old_dir / "Plain/p.txt", "plain");
    copied({item("over.txt", ConflictPolicy::overwrite), item("Edited/e.txt"), item("Plain/p.txt")});
    write_file(t.new_dir / "Edited/e.txt", "the user changed the copy");
    // This is a temporary name next to over.txt. The rollback clears it too, as the expected
    // snapshot below has no such entry.
    write_file(t.new_dir / ".over.txt.quillmark-migrate", "left by a crash");

    ASSERT_TRUE(roll_back_folder_move_by_id(t.markers, t.project));
    EXPECT_EQ(snapshot(t.new_dir),
              (Snapshot{{"over.txt", "copied content"}, {"Edited/", ""}, {"Edited/e.txt", "the user changed the copy"}}));
    EXPECT_FALSE(fs::exists(t.markers / "proj.json"));
}

// A failed removal during a rollback keeps the marker, so the same call can be repeated. The
// repeat has to cope with copies that the first try already removed.
TEST_F(Finish, FailedUndoIsLabelledAndCanBeRepeated) {
    write_file(t.old_dir / "a.txt", "A");
    write_file(t.old_dir / "b.txt", "B");
    copied({item("a.txt"), item("b.txt")});
    test_set_fs_hook(
        [](FsOp op, std::string_view what) { return op == FsOp::remove_file && what == "b.txt" ? EIO : 0; });
    auto r = roll_back_folder_move_by_id(t.markers, t.project);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "undo copy: Input/output error (os error 5)");
    EXPECT_TRUE(fs::exists(t.markers / "proj.json"));
    test_set_fs_hook({});
    ASSERT_TRUE(roll_back_folder_move_by_id(t.markers, t.project));
    EXPECT_TRUE(snapshot(t.new_dir).empty());
}

TEST_F(Finish, PendingDestinationsAreRemovedOnlyWhileTheyAreTheCopy) {
    write_file(t.old_dir / "ours.txt", "ours");
    write_file(t.old_dir / "theirs.txt", "source");
    Marker m = copied({item("ours.txt"), item("theirs.txt")});
    // As a crash between placing and recording would leave it ...
    for (auto& mi : m.items) {
        // A pending item without a hash says that a copy may or may not have reached its
        // destination. The rollback can't rely on the record and has to judge the file it finds:
        // ours.txt is the copy and goes, theirs.txt holds other content and stays.
        mi.outcome = ItemOutcome::pending;
        mi.hash.reset();
    }
    m.phase = MovePhase::copying;
    ASSERT_TRUE(write_move_marker(t.markers, m));
    // ... and a file of someone else's where the second copy would have gone.
    write_file(t.new_dir / "theirs.txt", "a different file");

    ASSERT_TRUE(roll_back_folder_move_by_id(t.markers, t.project));
    EXPECT_EQ(snapshot(t.new_dir), (Snapshot{{"theirs.txt", "a different file"}}));
}

// A commit removes an original only while its copy is in the new folder as
// the copy left it; otherwise it removes nothing and the move can still be
// committed later or rolled back.
TEST_F(Finish, CommitNeverRemovesTheOnlyCopy) {
    struct Row {
        const char* what;
        // Changes the tree between the copy and the commit. It gets the tree as an argument
        // because each row builds its own.
        std::function<void(MoveTree&)> tamper;
        std::string error;
    };
    const std::string gone_b =
        "the copy of b.txt in the new folder is missing or has changed, so its original stays; the move stays "
        "unfinished";
    // BRAVO and SAME have the size of the bytes they replace, 5 and 4, so a comparison of sizes
    // would miss them. The link points at the original: following it would find the right bytes,
    // yet removing the original would leave the link pointing at nothing.
    const Row rows[] = {
        {"a copy deleted", [](MoveTree& m) { fs::remove(m.new_dir / "b.txt"); }, gone_b},
        {"a copy edited", [](MoveTree& m) { write_file(m.new_dir / "b.txt", "the user's edit"); }, gone_b},
        {"a copy edited, same size", [](MoveTree& m) { write_file(m.new_dir / "b.txt", "BRAVO"); }, gone_b},
        {"a copy replaced by a link", [](MoveTree& m) {
             fs::remove(m.new_dir / "b.txt");
             fs::create_symlink(m.old_dir / "b.txt", m.new_dir / "b.txt");
         }, gone_b},
        {"an identical file deleted", [](MoveTree& m) { fs::remove(m.new_dir / "same.txt"); },
         "the copy of same.txt in the new folder is missing or has changed, so its original stays; the move stays "
         "unfinished"},
        {"an identical file edited, same size", [](MoveTree& m) { write_file(m.new_dir / "same.txt", "SAME"); },
         "the copy of same.txt in the new folder is missing or has changed, so its original stays; the move stays "
         "unfinished"},
        {"the new folder renamed away", [](MoveTree& m) { fs::rename(m.new_dir, m.root / "renamed"); },
         "the new folder can't be opened: No such file or directory (os error 2); no old copy was removed"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        MoveTree m;
        write_file(m.old_dir / "a.txt", "alpha");
        write_file(m.old_dir / "b.txt", "bravo");
        write_file(m.old_dir / "same.txt", "same");
        write_file(m.new_dir / "same.txt", "same");
        ASSERT_TRUE(m.copy(m.request({item("a.txt"), item("b.txt"), item("same.txt")})));
        // Nothing was copied for same.txt, as the new folder already held equal bytes. That file
        // is then the one that must survive, so the commit has to verify it like a copy of its
        // own.
        ASSERT_EQ(m.marker()->items[2].outcome, ItemOutcome::identical);
        const Snapshot originals = snapshot(m.old_dir);
        row.tamper(m);

        auto c = commit_folder_move(m.markers, m.project);
        ASSERT_FALSE(c);
        EXPECT_EQ(c.error(), row.error);
        // Even a.txt stays, although its copy is intact. One bad copy stops the commit before the
        // first removal, not at the item it belongs to.
        EXPECT_EQ(snapshot(m.old_dir), originals);
        // The phase must not have moved on to removing, or the rollback below would be refused.
        EXPECT_EQ(m.marker()->phase, MovePhase::copied);
        if (fs::exists(m.root / "renamed")) {
            // The drive is back: the commit finishes.
            fs::rename(m.root / "renamed", m.new_dir);
            auto again = commit_folder_move(m.markers, m.project);
            ASSERT_TRUE(again) << again.error();
            EXPECT_EQ(again->removed, 3u);
            EXPECT_TRUE(snapshot(m.old_dir).empty());
        } else {
            // The rollback has to succeed even though the new folder no longer matches the marker.
            ASSERT_TRUE(roll_back_folder_move_by_id(m.markers, m.project));
            EXPECT_EQ(snapshot(m.old_dir), originals);
            EXPECT_FALSE(fs::exists(m.markers / "proj.json"));
        }
    }
}

// The originals are decided on first, then every copy is verified (which
// may hash whole files), then the originals go. One edited or replaced after
// its decision stays with every byte of the edit, whether the change lands
// before the first removal or between two of them; the commit ends naming
// it, and the next one reports it as changed and finishes.
TEST_F(Finish, AnOriginalChangedDuringTheCommitStays) {
    struct Row {
        const char* what;
        // The hook runs before the operation it reports. An edit there falls into the gap between
        // the decision on b.txt and its removal, without threads or timing.
        FsOp when;                 // the edit lands right before this operation ...
        const char* when_what;     // ... on this name
        bool already_removing;     // a repeated commit writes no phase
        std::function<void(const fs::path&)> edit;
        std::string after;
        // False for an edit that keeps the size and time recorded in the marker; the test then
        // ends the row after the first commit.
        bool next_commit_sees_it = true;
    };
    const auto append = [](const fs::path& p) {
        std::ofstream(p, std::ios::app) << ", and the user's new line";
    };
    // Same size and time, but another file: an editor's save by rename.
    const auto replace = [](const fs::path& p) {
        // The time is read from the original before the swap and given to the new file down to the
        // nanosecond. With 5 bytes on both sides, size and time can't tell the two apart; only the
        // file itself is another one.
        struct stat st{};
        ASSERT_EQ(::stat(p.c_str(), &st), 0);
        write_file(p.parent_path() / ".b.txt.swp", "BRAVO");
        set_mtime(p.parent_path() / ".b.txt.swp", st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
        fs::rename(p.parent_path() / ".b.txt.swp", p);
    };
    // The marker write on proj is the switch to the removing phase, which comes before any
    // removal. A commit that starts in that phase writes no such marker, so its row has to wait
    // for the removal of a.txt.
    const Row rows[] = {
        {"appended before the first removal", FsOp::marker_write, "proj", false, append,
         "bravo, and the user's new line"},
        {"appended between two removals", FsOp::remove_file, "a.txt", false, append, "bravo, and the user's new line"},
        {"appended while finishing a stopped commit", FsOp::remove_file, "a.txt", true, append,
         "bravo, and the user's new line"},
        {"replaced by a file of the same size and time", FsOp::remove_file, "a.txt", false, replace, "BRAVO", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        MoveTree m;
        write_file(m.old_dir / "a.txt", "alpha");
        write_file(m.old_dir / "b.txt", "bravo");
        write_file(m.old_dir / "c.txt", "charlie");
        write_file(m.new_dir / "a.txt", "alpha");  // identical: verified by its bytes
        ASSERT_TRUE(m.copy(m.request({item("a.txt"), item("b.txt"), item("c.txt")})));
        if (row.already_removing) {
            // Leaves the marker as a commit that stopped right after its phase write would, with
            // all three originals still in place.
            Marker mk = *m.marker();
            mk.phase = MovePhase::removing;
            ASSERT_TRUE(write_move_marker(m.markers, mk));
        }
        // Limits the edit to one time and proves afterwards that it happened. Without that proof a
        // row whose operation never came up would test nothing.
        bool edited = false;
        test_set_fs_hook([&](FsOp op, std::string_view what) {
            if (!edited && op == row.when && what == row.when_what) {
                edited = true;
                row.edit(m.old_dir / "b.txt");
            }
            return 0;
        });
        auto c = commit_folder_move(m.markers, m.project);
        // The hook refers to locals of this loop pass, so it is cleared before any check can leave
        // the function.
        test_set_fs_hook({});
        ASSERT_TRUE(edited);
        ASSERT_FALSE(c);
        EXPECT_EQ(c.error(), "the original of b.txt changed during the commit, so it stays; the move stays unfinished");
        // c.txt comes after b.txt and is gone as well. A changed original is passed over and
        // reported at the end, unlike a removal that fails, which stops the commit at once.
        EXPECT_EQ(snapshot(m.old_dir), (Snapshot{{"b.txt", row.after}}));
        EXPECT_EQ(read_file(m.new_dir / "b.txt"), "bravo");
        ASSERT_TRUE(fs::exists(m.markers / "proj.json"));
        // Other originals are already gone, so the move can no longer be rolled back and the
        // marker must say so.
        EXPECT_EQ(m.marker()->phase, MovePhase::removing);

        if (!row.next_commit_sees_it) continue;  // by the marker's size and time it is the copied file
        auto again = commit_folder_move(m.markers, m.project);
        ASSERT_TRUE(again) << again.error();
        // To this commit the edit is an ordinary change made after the copy: b.txt is listed and
        // left alone, the two missing originals don't count, and the move ends.
        EXPECT_EQ(to_json(*again).dump(), R"({"removed":0,"changed":["b.txt"],"kept":[]})");
        EXPECT_EQ(snapshot(m.old_dir), (Snapshot{{"b.txt", row.after}}));
        EXPECT_FALSE(fs::exists(m.markers / "proj.json"));
    }
}

// A copy on a file system that keeps coarser times than the original's
// still counts as in place while its bytes are the copy's.
TEST_F(Finish, ACopyWithACoarserTimeIsCheckedByItsBytes) {
    write_file(t.old_dir / "a.txt", "alpha");
    // The 123456789 nanoseconds are dropped on the copy's side below, as a file system with whole
    // seconds would do. The times then differ while the bytes agree, and the commit must still
    // accept the copy.
    set_mtime(t.old_dir / "a.txt", 1600000000, 123456789);
    copied({item("a.txt")});
    set_mtime(t.new_dir / "a.txt", 1600000000, 0);
    auto c = commit_folder_move(t.markers, t.project);
    ASSERT_TRUE(c) << c.error();
    EXPECT_EQ(c->removed, 1u);
    EXPECT_EQ(read_file(t.new_dir / "a.txt"), "alpha");
}

// A folder that is there but cannot be opened may still hold files of the
// move: commit and rollback finish the rest and keep the marker, saying so.
TEST_F(Finish, AFolderThatCannotBeOpenedKeepsTheRecord) {
    // Runs `body` as an unprivileged user in a child process; its message.
    auto as_nobody = [](const std::function<std::string()>& body) {
        // The child has its own copy of the memory, so the message has to come back through a
        // pipe. What the body does to the disk stays visible to the parent.
        int out[2];
        EXPECT_EQ(::pipe(out), 0);
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::close(out[0]);
            // The order matters: once the user id is given up, the process may no longer change
            // its groups. These calls need the test to run as root; otherwise the child ends with
            // 2 and the check of its status fails.
            if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
            const std::string text = body();
            if (::write(out[1], text.data(), text.size()) != static_cast<ssize_t>(text.size())) ::_exit(3);
            ::_exit(0);
        }
        ::close(out[1]);
        // The parent has closed its own writing end by now. If it were still open, the loop below
        // would never see the end of the data.
        std::string text;
        char buffer[512];
        // Reading comes before waiting for the child, since a child blocked on a full pipe would
        // never end.
        for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
        ::close(out[0]);
        int status = 0;
        ::waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        return text;
    };
    // Everything belongs to that user but the folder `locked`, which is
    // root's alone.
    auto hand_over = [](const MoveTree& m, const fs::path& locked) {
        // lchown changes a link itself and not what it points to. The iterator doesn't visit the
        // folder it starts from, so that one is handed over separately.
        for (auto it = fs::recursive_directory_iterator(m.root.path()); it != fs::recursive_directory_iterator(); ++it)
            ASSERT_EQ(::lchown(it->path().c_str(), 65534, 65534), 0) << it->path();
        ASSERT_EQ(::chown(m.root.path().c_str(), 65534, 65534), 0);
        // This comes after the loop, which has just given the folder away like all the others.
        // With access for its owner only, the files inside are out of reach even though they
        // belong to the unprivileged user.
        ASSERT_EQ(::chown(locked.c_str(), 0, 0), 0);
        fs::permissions(locked, fs::perms::owner_all);
    };
    auto message = [](const auto& r) { return r ? std::string("ok") : r.error(); };

    {
        MoveTree m;
        write_file(m.old_dir / "a.txt", "alpha");
        write_file(m.old_dir / "locked/b.txt", "bravo");
        ASSERT_TRUE(m.copy(m.request({item("a.txt"), item("locked/b.txt")})));
        hand_over(m, m.old_dir / "locked");
        // The copy of b.txt can be verified, as the new folder is open to this user. Only the
        // removal in the old folder fails, and it must not keep a.txt from being removed.
        EXPECT_EQ(as_nobody([&] { return message(commit_folder_move(m.markers, m.project)); }),
                  "remove old copy: can't open the folder of locked/b.txt: Permission denied (os error 13); the move "
                  "stays unfinished");
        EXPECT_FALSE(fs::exists(m.old_dir / "a.txt"));
        EXPECT_EQ(read_file(m.old_dir / "locked/b.txt"), "bravo");
        ASSERT_TRUE(fs::exists(m.markers / "proj.json"));
        auto c = commit_folder_move(m.markers, m.project);  // as root: the folder opens now
        ASSERT_TRUE(c) << c.error();
        // Just locked/b.txt is left to remove; a.txt went in the first commit.
        EXPECT_EQ(c->removed, 1u);
        EXPECT_FALSE(fs::exists(m.old_dir / "locked/b.txt"));
        EXPECT_FALSE(fs::exists(m.markers / "proj.json"));
    }
    {
        MoveTree m;
        write_file(m.old_dir / "a.txt", "alpha");
        write_file(m.old_dir / "locked/b.txt", "bravo");
        ASSERT_TRUE(m.copy(m.request({item("a.txt"), item("locked/b.txt")})));
        // The same case for the rollback, with the locked folder on the side where the copies are.
        hand_over(m, m.new_dir / "locked");
        EXPECT_EQ(as_nobody([&] { return message(roll_back_folder_move_by_id(m.markers, m.project)); }),
                  "undo copy: can't open the folder of locked/b.txt: Permission denied (os error 13); the move stays "
                  "unfinished");
        EXPECT_FALSE(fs::exists(m.new_dir / "a.txt"));
        EXPECT_EQ(read_file(m.new_dir / "locked/b.txt"), "bravo");
        ASSERT_TRUE(fs::exists(m.markers / "proj.json"));
        ASSERT_TRUE(roll_back_folder_move_by_id(m.markers, m.project));
        // The created folder goes too once its file is removed, not only the file.
        EXPECT_TRUE(snapshot(m.new_dir).empty());
        EXPECT_FALSE(fs::exists(m.markers / "proj.json"));
    }
}

// Folders are pruned in the order given, and one that still has content stays. With a before a/b,
// a is tried while a/b is still in it, so a remains. With a/b first, both go.
TEST_F(Finish, PruneOrderMatters) {
    write_file(t.old_dir / "a/b/f.txt", "f");
    copied({item("a/b/f.txt")}, {"a", "a/b"});
    ASSERT_TRUE(commit_folder_move(t.markers, t.project));
    EXPECT_EQ(snapshot(t.old_dir), (Snapshot{{"a/", ""}}));

    MoveTree u;
    write_file(u.old_dir / "a/b/f.txt", "f");
    // One path that leads out of the folder makes the whole request fail. The copy right after it
    // succeeds, so the refusal leaves nothing behind that would block a new move.
    ASSERT_EQ(u.copy(u.request({item("a/b/f.txt")}, {"a/b", "a", "../x"})).error(), "unsafe path: ../x");
    ASSERT_TRUE(u.copy(u.request({item("a/b/f.txt")}, {"a/b", "a"})));
    ASSERT_TRUE(commit_folder_move(u.markers, u.project));
    EXPECT_TRUE(snapshot(u.old_dir).empty());
}

class FinishBeneath : public Finish, public ::testing::WithParamInterface<BeneathMode> {
protected:
    // The mode applies to the whole process, which is why TearDown sets it back to automatic
    // before it runs the base fixture's own cleanup.
    void SetUp() override { set_beneath_mode(GetParam()); }
    void TearDown() override {
        set_beneath_mode(BeneathMode::automatic);
        Finish::TearDown();
    }
};

INSTANTIATE_TEST_SUITE_P(Resolution, FinishBeneath, ::testing::Values(BeneathMode::openat2, BeneathMode::walk),
                         [](const auto& info) { return info.param == BeneathMode::openat2 ? "openat2" : "walk"; });

// A marker whose paths lead through a link to a folder outside: neither the
// commit nor the rollback may reach the files there.
TEST_P(FinishBeneath, LinkedFoldersLeadNowhere) {
    TempFolder outside;
    write_file(outside / "deep/secret.txt", "outside");
    // The link is placed in both folders because the commit removes files in the old one and the
    // rollback in the new one.
    fs::create_directory_symlink(outside.path(), t.old_dir / "linked");
    fs::create_directory_symlink(outside.path(), t.new_dir / "linked");
    write_file(t.old_dir / "real/a.txt", "A");
    Marker m = copied({item("real/a.txt")});
    struct stat st{};
    ASSERT_EQ(::lstat((outside / "deep/secret.txt").c_str(), &st), 0);
    // The planted item describes the outside file truthfully, with its real size, time and hash.
    // Those checks would therefore let it be removed, and only the way the path is resolved can
    // keep the file in place.
    MarkerItem planted;
    planted.item = item("linked/deep/secret.txt");
    planted.outcome = ItemOutcome::copied;
    planted.dest_rel = "linked/deep/secret.txt";
    planted.created = true;
    planted.size = static_cast<std::uint64_t>(st.st_size);
    planted.mtime = modified_time_of(st);
    planted.hash = hash_file(outside / "deep/secret.txt")->hex;
    m.items.push_back(planted);
    // Created folders matter to the rollback and pruned ones to the commit, so the linked folder
    // is entered in both lists.
    m.created_dirs.push_back("linked/deep");
    m.prune_dirs.push_back("linked/deep");
    ASSERT_TRUE(write_move_marker(t.markers, m));

    ASSERT_TRUE(roll_back_folder_move_by_id(t.markers, t.project));
    EXPECT_EQ(read_file(outside / "deep/secret.txt"), "outside");
    EXPECT_FALSE(fs::exists(t.new_dir / "real/a.txt"));

    // The rollback ended the first move and deleted its marker, so the commit needs a new copy and
    // the item planted again.
    ASSERT_TRUE(t.copy(t.request({item("real/a.txt")})));
    m = *t.marker();
    m.items.push_back(planted);
    m.prune_dirs.push_back("linked/deep");
    ASSERT_TRUE(write_move_marker(t.markers, m));
    auto c = commit_folder_move(t.markers, t.project);
    ASSERT_TRUE(c) << c.error();
    // The one removal is real/a.txt. The planted item shows up in no list, just like an original
    // that no longer exists, and doesn't make the commit fail.
    EXPECT_EQ(to_json(*c).dump(), R"({"removed":1,"changed":[],"kept":[]})");
    EXPECT_EQ(snapshot(outside.path()), (Snapshot{{"deep/", ""}, {"deep/secret.txt", "outside"}}));
}

}  // namespace
}  // namespace quill::folder_sync_migrate
