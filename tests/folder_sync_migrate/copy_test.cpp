/*
 * Runs the copy step of a folder move on real temporary trees and checks what each conflict policy
 * does, what the marker records and what is undone after a failure. The `Copy` tests run once for
 * each way of grouping copies and expect the same result from all of them; the `CopyChecks` tests
 * cover refusals and the grouping itself. Failures come from a hook called at named file steps: a
 * nonzero errno makes the step fail, and 0 lets it go on, possibly after the hook has changed a
 * file. The hook is shared by the whole process, so it must be cleared after use. Some tests go on
 * to commit or roll back, because both rely on what the copy recorded.
 */
#include <gtest/gtest.h>

#include <functional>
#include <sys/stat.h>

#include "core/fs_seam.hpp"
#include "folder_sync_migrate/move_json.hpp"
#include "folder_sync_migrate/move_paths.hpp"
#include "move_fixture.hpp"

namespace quill::folder_sync_migrate {
namespace {
using namespace testing;

class Copy : public ::testing::TestWithParam<CopyOptions> {
protected:
    // Runs also after a failed ASSERT. The hooks capture locals of the test by reference, so one
    // left in place would be called with dead objects by the next test.
    void TearDown() override { test_set_fs_hook({}); }
    MoveTree t;
};

INSTANTIATE_TEST_SUITE_P(Grouping, Copy, ::testing::ValuesIn(grouping_modes()), mode_name);

// Even a move without items writes its marker and reaches the phase `copied`, so it is finished
// like any other.
TEST_P(Copy, EmptyRequestEndsCopied) {
    auto r = t.copy(t.request({}), GetParam());
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(to_json(*r).dump(), R"({"copied":0,"identical":0,"skipped":0,"missing":0,"renamed":[],"bytes":0})");
    auto m = t.marker();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->phase, MovePhase::copied);
    EXPECT_TRUE(m->items.empty());
}

// Six items, one for each way an item can end: identical, renamed, overwritten, skipped, missing,
// and copied into folders that do not exist yet.
TEST_P(Copy, PoliciesOutcomesAndProgress) {
    write_file(t.old_dir / "same.txt", "same bytes");
    write_file(t.new_dir / "same.txt", "same bytes");
    write_file(t.old_dir / "Shots/a.txt", "new take");
    write_file(t.new_dir / "Shots/a.txt", "old take");
    // With `a (2).txt` taken as well, the search for a free name has to go on to `a (3).txt`.
    write_file(t.new_dir / "Shots/a (2).txt", "another");
    write_file(t.old_dir / "over.txt", "replacement");
    write_file(t.new_dir / "over.txt", "to be replaced");
    write_file(t.old_dir / "skip.txt", "mine");
    write_file(t.new_dir / "skip.txt", "theirs");
    write_file(t.old_dir / "a/b/c.txt", "deep");
    // The odd nanoseconds show that the time is carried over in full; a copy that kept whole
    // seconds only would fail below.
    set_mtime(t.old_dir / "a/b/c.txt", 1600000000, 987654321);
    const auto old_before = snapshot(t.old_dir);

    std::vector<Progress> progress;
    auto r = t.copy(t.request({item("same.txt"), item("Shots/a.txt"), item("over.txt", ConflictPolicy::overwrite),
                               item("skip.txt", ConflictPolicy::skip), item("gone.txt"), item("a/b/c.txt")}),
                    GetParam(), &progress);
    ASSERT_TRUE(r) << r.error();
    // The 23 bytes are the three real copies: `new take` 8, `replacement` 11 and `deep` 4.
    // Identical, skipped and missing items add nothing.
    EXPECT_EQ(to_json(*r).dump(),
              R"({"copied":3,"identical":1,"skipped":1,"missing":1,"renamed":[["Shots/a.txt","Shots/a (3).txt"]],"bytes":23})");

    // Progress after every item, in order, with the running byte total.
    ASSERT_EQ(progress.size(), 6u);
    // One total per item in request order: 0 after the identical file, 8 after `Shots/a.txt`, 19
    // after `over.txt`, unchanged for the skipped and the missing one, and 23 at the end.
    const std::uint64_t bytes[] = {0, 8, 19, 19, 19, 23};
    for (std::size_t i = 0; i < progress.size(); ++i) {
        EXPECT_EQ(progress[i].done, i + 1);
        EXPECT_EQ(progress[i].total, 6u);
        EXPECT_EQ(progress[i].bytes, bytes[i]) << i;
    }
    EXPECT_EQ(to_json(progress[1]).dump(), R"({"done":2,"total":6,"bytes":8,"rel":"Shots/a.txt"})");

    EXPECT_EQ(read_file(t.new_dir / "Shots/a (3).txt"), "new take");
    EXPECT_EQ(read_file(t.new_dir / "Shots/a.txt"), "old take");
    EXPECT_EQ(read_file(t.new_dir / "over.txt"), "replacement");
    EXPECT_EQ(read_file(t.new_dir / "skip.txt"), "theirs");
    EXPECT_EQ(read_file(t.new_dir / "a/b/c.txt"), "deep");
    struct stat st{};
    ASSERT_EQ(::stat((t.new_dir / "a/b/c.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 1600000000);
    EXPECT_EQ(st.st_mtim.tv_nsec, 987654321);
    EXPECT_EQ(snapshot(t.old_dir), old_before);  // the old files are never touched by a copy

    auto m = t.marker();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->phase, MovePhase::copied);
    // Parents come before their children. `Shots` is not listed because it was there already, so a
    // rollback has no claim on it.
    EXPECT_EQ(m->created_dirs, (std::vector<std::string>{"a", "a/b"}));
    const auto& same = t.item_of(*m, "same.txt");
    EXPECT_EQ(same.outcome, ItemOutcome::identical);
    EXPECT_EQ(same.dest_rel, "same.txt");
    // `created` tells whether the move brought this name into being. An identical file was there
    // before, so it is not the move's to take away, though its hash and time are recorded all the
    // same.
    EXPECT_FALSE(same.created);
    EXPECT_EQ(same.size, 10u);
    EXPECT_TRUE(same.hash && same.mtime);
    const auto& a = t.item_of(*m, "Shots/a.txt");
    EXPECT_EQ(a.outcome, ItemOutcome::copied);
    EXPECT_EQ(a.dest_rel, "Shots/a (3).txt");
    EXPECT_TRUE(a.created);
    const auto& over = t.item_of(*m, "over.txt");
    EXPECT_EQ(over.outcome, ItemOutcome::copied);
    // Copied but not created: a file of that name stood there before the move.
    EXPECT_FALSE(over.created);
    EXPECT_EQ(t.item_of(*m, "skip.txt").outcome, ItemOutcome::skipped);
    EXPECT_FALSE(t.item_of(*m, "skip.txt").dest_rel);
    EXPECT_EQ(t.item_of(*m, "gone.txt").outcome, ItemOutcome::missing);
    const auto& c = t.item_of(*m, "a/b/c.txt");
    EXPECT_EQ(c.size, 4u);
    EXPECT_EQ(c.mtime, (MTime{1600000000, 987654321}));
    EXPECT_EQ(c.hash, hash_file(t.old_dir / "a/b/c.txt")->hex);
    // Copies are first written under a temporary name beside their destination; none of these may
    // remain after success.
    for (const auto& e : fs::recursive_directory_iterator(t.new_dir))
        EXPECT_FALSE(e.path().filename().string().ends_with(".quillmark-migrate")) << e.path();
}

TEST_P(Copy, LinksAndSpecialFilesAreNotFollowed) {
    TempFolder outside;
    write_file(outside / "secret.txt", "outside");
    write_file(t.old_dir / "real.txt", "real");
    fs::create_symlink(t.old_dir / "real.txt", t.old_dir / "link.txt");
    fs::create_directory_symlink(outside.path(), t.old_dir / "linked");
    // Opening a pipe for reading normally waits for a writer, so a copy that treated it as a file
    // could hang here instead of failing.
    ASSERT_EQ(::mkfifo((t.old_dir / "pipe").c_str(), 0600), 0);
    write_file(t.old_dir / "over.txt", "o");
    write_file(t.old_dir / "both.txt", "b");
    fs::create_symlink(t.root / "nowhere", t.new_dir / "over.txt");  // a dangling link counts as existing
    fs::create_symlink(t.root / "nowhere", t.new_dir / "both.txt");

    auto r = t.copy(t.request({item("link.txt"), item("linked/secret.txt"), item("pipe"),
                               item("over.txt", ConflictPolicy::overwrite), item("both.txt")}),
                    GetParam());
    ASSERT_TRUE(r) << r.error();
    // The link, the file reached through a linked folder and the pipe all count as missing, and
    // the move goes on without them.
    EXPECT_EQ(r->missing, 3u);
    EXPECT_EQ(r->copied, 2u);
    // symlink_status looks at the name itself. A plain exists() would follow a link and report a
    // dangling one as absent.
    EXPECT_FALSE(fs::exists(fs::symlink_status(t.new_dir / "link.txt")));
    EXPECT_FALSE(fs::exists(t.new_dir / "linked"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(t.new_dir / "pipe")));
    // overwrite replaces the dangling link itself, and the file is not "created"
    EXPECT_FALSE(fs::is_symlink(t.new_dir / "over.txt"));
    EXPECT_EQ(read_file(t.new_dir / "over.txt"), "o");
    // Had the copy been written through the dangling link, its target would have come into being
    // here.
    EXPECT_FALSE(fs::exists(t.root / "nowhere"));
    // keep_both: a link is not a regular file to compare with, so a free name
    EXPECT_TRUE(fs::is_symlink(t.new_dir / "both.txt"));
    EXPECT_EQ(read_file(t.new_dir / "both (2).txt"), "b");
    auto m = t.marker();
    ASSERT_TRUE(m);
    // `over.txt` took the place of an existing name, while `both.txt` ended under the new name
    // `both (2).txt`, so only the second counts as created.
    EXPECT_FALSE(t.item_of(*m, "over.txt").created);
    EXPECT_TRUE(t.item_of(*m, "both.txt").created);
}

TEST_P(Copy, ALinkedFolderInTheNewFolderStopsTheMove) {
    TempFolder outside;
    write_file(t.old_dir / "first.txt", "1");
    write_file(t.old_dir / "Media/a.txt", "a");
    // The destination's parent is a link that leads out of the new folder. Following it would put
    // the copy in `outside`, so the move fails instead.
    fs::create_directory_symlink(outside.path(), t.new_dir / "Media");
    auto r = t.copy(t.request({item("first.txt"), item("Media/a.txt")}), GetParam());
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("create folder: ")) << r.error();
    EXPECT_TRUE(snapshot(outside.path()).empty());
    EXPECT_FALSE(fs::exists(t.new_dir / "first.txt"));  // undone
    EXPECT_FALSE(fs::exists(t.markers / "proj.json"));
}

TEST_P(Copy, FreeNamesRunToNineHundredNinetyNine) {
    write_file(t.old_dir / "d/a.txt", "new");
    write_file(t.old_dir / "d/b.txt", "other");
    write_file(t.new_dir / "d/a.txt", "old");
    // Together with the plain `a.txt` this takes every name up to `a (998).txt` and leaves 999,
    // the last number that is tried.
    for (int n = 2; n <= 998; ++n) write_file(t.new_dir / ("d/a (" + std::to_string(n) + ").txt"), "x");
    const auto new_before = snapshot(t.new_dir);
    auto r = t.copy(t.request({item("d/a.txt"), item("d/b.txt")}), GetParam());
    ASSERT_TRUE(r) << r.error();
    // `b.txt` meets no file of its name and keeps it, so only one rename is reported.
    ASSERT_EQ(r->renamed.size(), 1u);
    EXPECT_EQ(r->renamed[0], (std::pair<std::string, std::string>{"d/a.txt", "d/a (999).txt"}));
    EXPECT_EQ(read_file(t.new_dir / "d/a (999).txt"), "new");

    // The rollback takes exactly the two copies away again.
    ASSERT_TRUE(roll_back_folder_move_by_id(t.markers, t.project));
    EXPECT_EQ(snapshot(t.new_dir), new_before);
}

TEST_P(Copy, RepeatedAndNestedItemsSeeEarlierCopies) {
    // The same file twice: the second finds the first one's copy.
    write_file(t.old_dir / "a.txt", "A");
    // The second item is compared with the copy the first one made. Planned against the folder as
    // it was at the start, both would count as new and claim the same name.
    auto r = t.copy(t.request({item("a.txt"), item("a.txt")}), GetParam());
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->copied, 1u);
    EXPECT_EQ(r->identical, 1u);
}

TEST_P(Copy, FilesIntoFoldersTheMoveCreates) {
    // Several files into one new folder (planned without opening it), one of
    // them twice, and a folder that exists beside it.
    write_file(t.old_dir / "n/x/a.txt", "A");
    write_file(t.old_dir / "n/x/b.txt", "B");
    write_file(t.old_dir / "n/x/c.txt", "C");
    write_file(t.old_dir / "kept/d.txt", "D");
    write_file(t.new_dir / "kept/d.txt", "older D");
    auto r = t.copy(t.request({item("n/x/a.txt"), item("n/x/b.txt"), item("n/x/a.txt"), item("n/x/c.txt"),
                               item("kept/d.txt")}),
                    GetParam());
    ASSERT_TRUE(r) << r.error();
    // Four files of one byte each. The repeated `n/x/a.txt` is identical to its own earlier copy,
    // and `kept/d.txt` differs from the older file and gets a free name.
    EXPECT_EQ(to_json(*r).dump(),
              R"({"copied":4,"identical":1,"skipped":0,"missing":0,"renamed":[["kept/d.txt","kept/d (2).txt"]],"bytes":4})");
    // Subtracting 32 turns an ASCII lower-case letter into its capital, so file `a` must hold `A`.
    for (const char* name : {"a", "b", "c"})
        EXPECT_EQ(read_file(t.new_dir / "n/x" / (std::string(name) + ".txt")), std::string(1, name[0] - 32));
    EXPECT_EQ(read_file(t.new_dir / "kept/d.txt"), "older D");
    EXPECT_EQ(read_file(t.new_dir / "kept/d (2).txt"), "D");
    auto m = t.marker();
    ASSERT_TRUE(m);
    // `kept` existed before the move and is missing from the list, which is why the rollback below
    // leaves it and its older file alone.
    EXPECT_EQ(m->created_dirs, (std::vector<std::string>{"n", "n/x"}));
    for (const char* rel : {"n/x/a.txt", "n/x/b.txt", "n/x/c.txt"}) EXPECT_TRUE(t.item_of(*m, rel).created) << rel;

    // The rollback takes the copies and the folders the move made, nothing else.
    ASSERT_TRUE(roll_back_folder_move_by_id(t.markers, t.project));
    EXPECT_FALSE(fs::exists(t.new_dir / "n"));
    EXPECT_EQ(read_file(t.new_dir / "kept/d.txt"), "older D");
    EXPECT_FALSE(fs::exists(t.new_dir / "kept/d (2).txt"));
}

TEST_P(Copy, NewFolderInsideTheOldOne) {
    // An item's source may be where an earlier item's copy goes.
    write_file(t.old_dir / "a.txt", "A");
    // The new folder is `n` inside the old one, so the first item's copy lands at `n/a.txt`, which
    // is the second item's source. That file does not exist when the request is made; the second
    // copy then goes to `n/n/a.txt`.
    const fs::path inner = t.old_dir / "n";
    fs::create_directory(inner);
    auto req = t.request({item("a.txt"), item("n/a.txt")});
    req.to = inner.string();
    auto r = t.copy(req, GetParam());
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->copied, 2u);
    EXPECT_EQ(read_file(inner / "a.txt"), "A");
    EXPECT_EQ(read_file(inner / "n/a.txt"), "A");

    // The commit keeps the old file that is the first item's new copy.
    auto c = commit_folder_move(t.markers, t.project);
    ASSERT_TRUE(c) << c.error();
    // Only the top `a.txt` goes. Removing `n/a.txt` as the second item's old file would destroy
    // the first item's copy, so the commit reports it as kept.
    EXPECT_EQ(c->removed, 1u);
    EXPECT_EQ(c->kept, (std::vector<std::string>{"n/a.txt"}));
    EXPECT_EQ(read_file(inner / "a.txt"), "A");
    EXPECT_FALSE(fs::exists(t.old_dir / "a.txt"));
}

TEST_P(Copy, FailureUndoesEverything) {
    for (int i = 1; i <= 5; ++i) write_file(t.old_dir / ("f" + std::to_string(i)) / "x.txt", std::to_string(i));
    write_file(t.new_dir / "keep.txt", "pre-existing");
    const auto new_before = snapshot(t.new_dir);
    // Only the third of five items fails, so there is work before it to undo and work after it
    // that must not be left behind, however the copies are grouped.
    test_set_fs_hook(
        [](FsOp op, std::string_view what) { return op == FsOp::write_copy && what == "f3/x.txt" ? EIO : 0; });
    std::vector<CopyItem> items;
    for (int i = 1; i <= 5; ++i) items.push_back(item("f" + std::to_string(i) + "/x.txt"));
    auto r = t.copy(t.request(items), GetParam());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "write copy: Input/output error (os error 5)");
    // Compared with the whole earlier state, so both a leftover copy and a lost `keep.txt` would
    // show.
    EXPECT_EQ(snapshot(t.new_dir), new_before);
    EXPECT_FALSE(fs::exists(t.markers / "proj.json"));
}

TEST_P(Copy, AFileThatAppearsAtAFreeDestinationIsNotReplaced) {
    write_file(t.old_dir / "a.txt", "mine");
    const fs::path dest = t.new_dir / "a.txt";
    test_set_fs_hook([&](FsOp op, std::string_view) {
        // The file appears after the destination was found free and just before the copy is put
        // there. A plain rename would replace it without a word, so the placing step itself must
        // refuse an existing name.
        if (op == FsOp::place_copy) write_file(dest, "someone else's");
        return 0;
    });
    auto r = t.copy(t.request({item("a.txt")}), GetParam());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "place copy: File exists (os error 17)");
    EXPECT_EQ(read_file(dest), "someone else's");  // neither replaced nor undone
    // The temporary file has to be gone too, and the undo must not take the stranger's file for
    // its own copy.
    EXPECT_EQ(snapshot(t.new_dir), (Snapshot{{"a.txt", "someone else's"}}));
}

TEST_P(Copy, ACopyThatFailsVerificationIsUndone) {
    write_file(t.old_dir / "a.txt", "good bytes");
    test_set_fs_hook([&](FsOp op, std::string_view) {
        // The replacement text has the same 10 bytes in length as the original, so only a check of
        // the contents can notice it.
        if (op == FsOp::place_copy) write_file(t.new_dir / ".a.txt.quillmark-migrate", "bad bytes!");
        return 0;
    });
    auto r = t.copy(t.request({item("a.txt")}), GetParam());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "copy does not match the original");
    EXPECT_TRUE(snapshot(t.new_dir).empty());
}

// What an interrupted move (or anyone) left at a copy's temporary name is
// removed, never written through: a file or a link there gives way, a
// folder there fails the copy.
TEST_P(Copy, WhatStandsAtTheTemporaryNameIsNeverWrittenThrough) {
    // A separate tree for the link's target, so that a write through the link would change a file
    // outside both folders of the move.
    MoveTree outside_tree;
    const fs::path outside = outside_tree.root / "outside.txt";
    write_file(outside, "not the move's");
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> plant;
        const char* error;  // empty: the copy succeeds
    };
    const Case cases[] = {
        {"a file", [](const fs::path& p) { write_file(p, "stale half copy"); }, ""},
        {"a link", [&](const fs::path& p) { fs::create_symlink(outside, p); }, ""},
        {"a folder", [](const fs::path& p) { fs::create_directory(p); }, "create copy: File exists (os error 17)"},
    };
    for (const Case& c : cases) {
        MoveTree tree;
        write_file(tree.old_dir / "a.txt", "alpha");
        // The temporary name is the final name with a dot before it and `.quillmark-migrate` after
        // it, in the destination's own folder.
        c.plant(tree.new_dir / ".a.txt.quillmark-migrate");
        auto r = tree.copy(tree.request({item("a.txt")}), GetParam());
        if (*c.error) {
            ASSERT_FALSE(r) << c.what;
            EXPECT_EQ(r.error(), c.error) << c.what;
        } else {
            ASSERT_TRUE(r) << c.what << ": " << r.error();
            EXPECT_EQ(snapshot(tree.new_dir), (Snapshot{{"a.txt", "alpha"}})) << c.what;
        }
        // Checked for each case, but it matters for the link: the link may be removed, its target
        // must stay as it was.
        EXPECT_EQ(read_file(outside), "not the move's") << c.what;
    }
}

TEST_P(Copy, ASourceThatGrowsWhileCopied) {
    write_file(t.old_dir / "a.txt", "start");
    test_set_fs_hook([&](FsOp op, std::string_view) {
        // The source grows from 5 to 14 bytes once its copy is under way. Neither the short nor
        // the long text may pass as a good copy, so the move fails and is undone.
        if (op == FsOp::write_copy) write_file(t.old_dir / "a.txt", "start and more");
        return 0;
    });
    auto r = t.copy(t.request({item("a.txt")}), GetParam());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "source changed while copying");
    EXPECT_TRUE(snapshot(t.new_dir).empty());
}

TEST(CopyChecks, RefusedBeforeTheMarkerIsWritten) {
    MoveTree t;
    write_file(t.old_dir / "a.txt", "A");
    struct Case {
        CopyRequest request;
        std::string error;
    };
    // Takes a request that would pass and spoils it with one change, so that each error has a
    // single cause.
    auto with = [&](auto change) {
        auto r = t.request({item("a.txt")});
        change(r);
        return r;
    };
    // The cases cover the item paths, the second list of paths, the two folders and the project
    // id. `old_dir / "."` is the old folder under another spelling, so the comparison cannot be
    // one of plain text.
    const Case cases[] = {
        {t.request({item("a.txt"), item("../x")}), "unsafe path: ../x"},
        {t.request({item("")}), "empty path"},
        {t.request({item("a.txt")}, {"a", "/etc"}), "unsafe path: /etc"},
        {with([](CopyRequest& r) { r.from = "old"; }), "folders must be absolute paths"},
        {with([](CopyRequest& r) { r.to = ""; }), "folders must be absolute paths"},
        {with([&](CopyRequest& r) { r.to = (t.root / "missing").string(); }), "the new folder is not available"},
        {with([&](CopyRequest& r) { r.to = (t.old_dir / "a.txt").string(); }), "the new folder is not available"},
        {with([&](CopyRequest& r) { r.from = (t.root / "missing").string(); }),
         "old folder: No such file or directory (os error 2)"},
        {with([&](CopyRequest& r) { r.to = (t.old_dir / ".").string(); }), "the folders are the same"},
        {with([](CopyRequest& r) { r.project_id = "a.b"; }), "bad project id"},
    };
    for (const auto& c : cases) {
        auto r = copy_folder_move(t.markers, c.request, {});
        ASSERT_FALSE(r) << c.error;
        EXPECT_EQ(r.error(), c.error);
        // Not even the marker folder exists, so these checks come before anything is written.
        EXPECT_FALSE(fs::exists(t.markers)) << c.error;
    }
    // A link to the old folder also counts as the same folder, although the two paths have
    // different names.
    fs::create_directory_symlink(t.old_dir, t.root / "old-link");
    auto r = t.request({item("a.txt")});
    r.to = (t.root / "old-link").string();
    EXPECT_EQ(t.copy(r).error(), "the folders are the same");
}

TEST(CopyChecks, AnUnfinishedMoveBlocksTheNext) {
    MoveTree t;
    write_file(t.old_dir / "a.txt", "A");
    // The move stops after its copy step, and the marker it leaves keeps the project busy until a
    // commit or a rollback.
    ASSERT_TRUE(t.copy(t.request({item("a.txt")})));
    const auto marker_before = read_file(t.markers / "proj.json");
    const auto new_before = snapshot(t.new_dir);
    auto again = t.copy(t.request({item("a.txt", ConflictPolicy::overwrite)}));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "a move for this project has not finished yet");
    EXPECT_EQ(read_file(t.markers / "proj.json"), marker_before);
    EXPECT_EQ(snapshot(t.new_dir), new_before);

    // A marker that cannot be read blocks the project as well. Treating it as absent would let a
    // new move write over the only record of an unfinished one.
    write_file(t.markers / "proj.json", "{broken");
    again = t.copy(t.request({item("a.txt")}));
    ASSERT_FALSE(again);
    EXPECT_TRUE(again.error().starts_with("marker unreadable: ")) << again.error();
}

TEST(CopyChecks, OverwritingAnotherItemsSourceIsRefused) {
    MoveTree t;
    write_file(t.old_dir / "a.txt", "top");
    write_file(t.old_dir / "sub/a.txt", "inner");
    auto req = t.request({item("a.txt", ConflictPolicy::overwrite), item("sub/a.txt", ConflictPolicy::overwrite)});
    // The new folder is the old one's `sub`, so the copy of `a.txt` would land on `sub/a.txt`, the
    // source of the second item. With overwrite that file would be lost before its own copy was
    // made, so the move is refused with both files untouched.
    req.to = (t.old_dir / "sub").string();
    auto r = t.copy(req);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(),
              "the copy of a.txt would overwrite sub/a.txt, another file of this move. Choose folders that do not "
              "lie inside each other.");
    EXPECT_EQ(read_file(t.old_dir / "sub/a.txt"), "inner");
    EXPECT_FALSE(fs::exists(t.markers / "proj.json"));
}

// Each group is recorded in the marker before its copies are made: a group
// closes at its count of copies or once it holds its bytes, whichever
// comes first, and every copy of a group follows that group's marker write.
TEST(CopyChecks, GroupsCloseAtTheirCopiesOrTheirBytes) {
    struct Case {
        const char* name;
        std::size_t group_copies;
        std::uint64_t group_bytes;
        const char* order;  // M: a marker write, a letter: the copy of that file
    };
    // Each file has 4 bytes. With a limit of 10 bytes a group closes at 12, after three files;
    // with 7 it closes at 8, after two, before the count of 5 is reached. The file that crosses
    // the limit still belongs to its group. A count of 0 sets no small limit of its own. The first
    // M is the marker's first write and the last one follows the final copy.
    const Case cases[] = {
        {"automatic", 0, std::uint64_t{256} << 20, "M Mabcdef M"},
        {"by count", 4, std::uint64_t{256} << 20, "M Mabcd Mef M"},
        {"by bytes", 0, 10, "M Mabc Mdef M"},
        {"bytes before count", 5, 7, "M Mab Mcd Mef M"},
        {"count before bytes", 2, 100, "M Mab Mcd Mef M"},
    };
    for (const Case& c : cases) {
        MoveTree t;
        std::vector<CopyItem> items;
        for (const char* name : {"a", "b", "c", "d", "e", "f"}) {
            write_file(t.old_dir / name, "four");
            items.push_back(item(name));
        }
        std::string order;
        // Writes down the order of events as text: a space and M for each later marker write, and
        // the file's name for each copy begun.
        test_set_fs_hook([&](FsOp op, std::string_view what) {
            if (op == FsOp::marker_write) order += order.empty() ? "M" : " M";
            if (op == FsOp::create_copy) order += what;
            return 0;
        });
        CopyOptions options;
        options.group_copies = c.group_copies;
        options.group_bytes = c.group_bytes;
        auto r = t.copy(t.request(items), options);
        // These are plain tests without a TearDown, and the hook refers to `order`, which ends
        // with this round. It is cleared before the assertions, so a failing one cannot leave it
        // set.
        test_set_fs_hook({});
        ASSERT_TRUE(r) << c.name << ": " << r.error();
        EXPECT_EQ(r->copied, 6u) << c.name;
        EXPECT_EQ(order, c.order) << c.name;
        for (const char* name : {"a", "b", "c", "d", "e", "f"}) EXPECT_EQ(read_file(t.new_dir / name), "four") << c.name;
    }
}

TEST(CopyChecks, MarkerWriteFailureIsTheReply) {
    MoveTree t;
    write_file(t.old_dir / "a.txt", "A");
    int writes = 0;
    // The && counts marker writes only. The first write goes through and the second, which records
    // the group before its copy is made, fails as on a full disk.
    test_set_fs_hook([&](FsOp op, std::string_view) { return op == FsOp::marker_write && ++writes == 2 ? ENOSPC : 0; });
    CopyOptions one;
    // Groups of one copy put a marker write directly before the only copy, so the failure comes
    // before that copy is started.
    one.group_copies = 1;
    auto r = t.copy(t.request({item("a.txt")}), one);
    test_set_fs_hook({});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "marker: No space left on device (os error 28)");
    EXPECT_TRUE(snapshot(t.new_dir).empty());
    // The marker from the first, successful write is taken away again, so the failed move does not
    // block the next one.
    EXPECT_FALSE(fs::exists(t.markers / "proj.json"));
}

}  // namespace
}  // namespace quill::folder_sync_migrate
