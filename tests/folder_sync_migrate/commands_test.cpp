/*
 * Drives the commands of a Folder Sync move and the folder listing with JSON payloads, and
 * compares replies and error texts word for word. A copy leaves a marker for its project in the
 * app's data folder; the pending list shows that marker, and a commit or a rollback by project id
 * finishes the move. The copy and the listing depend on the page's grants and settings, so they
 * are called through the catalogue, while the other three commands are called directly. Progress
 * goes to the channel named in the payload and is read back from the harness.
 */
#include <gtest/gtest.h>

#include "command_harness.hpp"
#include "folder_sync_migrate/folder_sync_commands.hpp"
#include "folder_sync_migrate/marker_store.hpp"
#include "lib/catalogue.hpp"
#include "scoped_app.hpp"
#include "temp_tree.hpp"

namespace quill::folder_sync_migrate {
namespace {
using namespace folder_sync_migrate::testing;
using json::Json;

// The copy and the listing as the page reaches them: through their catalogue
// rows, which hand them the page's grants and settings.
commands::CommandResult through_catalogue(commands::CommandCall& call) {
    // The lookup result is used unchecked, so the name given to the harness must be one that the
    // catalogue has.
    return commands::find_command(call.name())->handler(call);
}

// Sets up a move that is ready to succeed: both folders exist and are granted, and the settings
// name the old one. Tests then take away or change one condition. The members depend on their
// order: `dir` gives the paths, the app lives in `dir`, and the harness refers to the app.
class Commands : public ::testing::Test {
protected:
    Commands() {
        fs::create_directories(old_dir);
        fs::create_directories(new_dir);
        write_file(old_dir / "Shots/a.mov", "take one");
        // A copy is accepted only from a folder that the settings name as a Folder Sync folder, so
        // this has to be in place before any call.
        settings(app, Json{{"filesDestinationPath", {{"path", old_dir.string()}}}});
        app.scope().allow_directory(old_dir, true);
        app.scope().allow_directory(new_dir, true);
    }

    // The page's settings store of `a`.
    static void settings(shell::testing::HeadlessApp& a, const Json& value) {
        write_file(a.dirs().data / "quillmark-settings.bin", value.dump());
    }

    // A valid request with two items: `Shots/a.mov` exists and is to be removed from the old
    // folder at commit, while `none.txt` does not exist and must be counted as missing, not fail
    // the move. The number after `__CHANNEL__:` selects the channel that the tests read.
    Json copy_payload() const {
        return Json{{"request",
                     {{"projectId", "p1"},
                      {"from", old_dir.string()},
                      {"to", new_dir.string()},
                      {"items", Json::array({{{"rel", "Shots/a.mov"}, {"onConflict", "keep_both"}, {"removeAfter", true}},
                                             {{"rel", "none.txt"}, {"onConflict", "skip"}}})},
                      {"meta", {{"label", "move 1"}}}}},
                    {"onProgress", "__CHANNEL__:7"}};
    }

    // For successful replies that hold JSON: std::get throws on another kind of reply. The
    // comparison is made on the text, so the order of the keys counts as well.
    static std::string reply_text(const commands::CommandResult& r) {
        return std::get<Json>(r->value).dump();
    }

    TempFolder dir;
    fs::path old_dir = dir / "Sync", new_dir = dir / "Elsewhere";
    quill::testing::ScopedApp app{dir / "app"};
    quill::testing::CommandHarness harness{app};
};

TEST_F(Commands, CopyCommitAndThePendingList) {
    auto pending = harness.call("folder_sync_migrations_pending", Json::object());
    auto r = commands::folder_sync_migrations_pending(pending);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(reply_text(r), "[]");  // no marker folder yet

    auto call = harness.call("folder_sync_migrate_copy", copy_payload());
    r = through_catalogue(call);
    ASSERT_TRUE(r) << r.error();
    // The 8 bytes are the length of `take one`; the missing item adds nothing.
    EXPECT_EQ(reply_text(r), R"({"copied":1,"identical":0,"skipped":0,"missing":1,"renamed":[],"bytes":8})");
    const auto progress = harness.channel(7)->messages();
    // Every item reports, also one that was not copied: `none.txt` raises `done` to 2 and leaves
    // the running total at 8.
    ASSERT_EQ(progress.size(), 2u);
    EXPECT_EQ(progress[0].dump(), R"({"done":1,"total":2,"bytes":8,"rel":"Shots/a.mov"})");
    EXPECT_EQ(progress[1].dump(), R"({"done":2,"total":2,"bytes":8,"rel":"none.txt"})");
    EXPECT_EQ(read_file(new_dir / "Shots/a.mov"), "take one");

    pending = harness.call("folder_sync_migrations_pending", Json::object());
    r = commands::folder_sync_migrations_pending(pending);
    ASSERT_TRUE(r);
    const Json list = std::get<Json>(r->value);
    ASSERT_EQ(list.size(), 1u);
    // Collected in the order they come, so this pins the order of the marker's keys and not just
    // their presence.
    std::vector<std::string> keys;
    for (auto it = list[0].begin(); it != list[0].end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"version", "projectId", "from", "to", "phase", "items", "createdDirs",
                                              "pruneDirs", "meta"}));
    EXPECT_EQ(list[0]["phase"], "copied");
    EXPECT_EQ(list[0]["meta"].dump(), R"({"label":"move 1"})");
    // The new folder was empty, so the copy had to make `Shots` itself. It is recorded so that a
    // rollback can tell it from folders that were there before.
    EXPECT_EQ(list[0]["createdDirs"].dump(), R"(["Shots"])");

    auto commit = harness.call("folder_sync_migrate_commit", Json{{"projectId", "p1"}});
    r = commands::folder_sync_migrate_commit(commit);
    ASSERT_TRUE(r) << r.error();
    // Only the copied file is removed. The missing item had nothing to remove, and it appears
    // neither as changed nor as kept.
    EXPECT_EQ(reply_text(r), R"({"removed":1,"changed":[],"kept":[]})");
    EXPECT_FALSE(fs::exists(old_dir / "Shots/a.mov"));
}

TEST_F(Commands, RollbackRepliesNull) {
    auto call = harness.call("folder_sync_migrate_copy", copy_payload());
    ASSERT_TRUE(through_catalogue(call));
    harness.channel(7)->close();  // the page went away: progress is dropped, the reply still comes
    auto rollback = harness.call("folder_sync_migrate_rollback", Json{{"projectId", "p1"}});
    auto r = commands::folder_sync_migrate_rollback(rollback);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(reply_text(r), "null");
    EXPECT_TRUE(snapshot(new_dir).empty());

    // A project's unfinished move blocks the next copy, so this one succeeds only because the
    // rollback took the first marker away.
    auto again = harness.call("folder_sync_migrate_copy", copy_payload());
    EXPECT_TRUE(through_catalogue(again));
    EXPECT_EQ(harness.channel(7)->messages().size(), 2u);  // the closed channel kept the first two only
}

// Each case spoils one thing in a request that would otherwise pass, so the error can only come
// from that change. The texts are compared in full because they are what the page receives.
TEST_F(Commands, ChecksBeforeAnyWork) {
    struct Case {
        std::string name;
        std::function<void(Json&)> change;
        std::string error;
    };
    const std::string not_chosen = "that folder was not chosen in this app; choose it again";
    // The last two cases also show the order of the checks. `Shots` is covered by the recursive
    // grant, so it is the settings that refuse it. `gone` is neither granted nor in the settings,
    // yet the reply is the system's error, so the folder is looked up before either is asked.
    const Case cases[] = {
        {"no request", [](Json& p) { p.erase("request"); },
         "invalid args `request` for command `folder_sync_migrate_copy`: command folder_sync_migrate_copy missing "
         "required key request"},
        {"bad policy", [](Json& p) { p["request"]["items"][0]["onConflict"] = "replace"; },
         "invalid args `request` for command `folder_sync_migrate_copy`: unknown variant `replace`, expected one of "
         "`overwrite`, `skip`, `keep_both`"},
        {"no rel", [](Json& p) { p["request"]["items"][0].erase("rel"); },
         "invalid args `request` for command `folder_sync_migrate_copy`: missing field `rel`"},
        {"bad channel", [](Json& p) { p["onProgress"] = 5; },
         "invalid args `onProgress` for command `folder_sync_migrate_copy`: invalid type: integer `5`, expected a "
         "string"},
        {"inside a sync folder", [&](Json& p) { p["request"]["from"] = (old_dir / "Shots").string(); },
         "the old folder is not a Folder Sync folder"},
        {"old folder missing", [&](Json& p) { p["request"]["from"] = (dir / "gone").string(); },
         "old folder: No such file or directory (os error 2)"},
    };
    for (const auto& c : cases) {
        Json payload = copy_payload();
        c.change(payload);
        auto call = harness.call("folder_sync_migrate_copy", payload);
        auto r = through_catalogue(call);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error(), c.error) << c.name;
    }

    // The grants are asked for both folders.
    quill::testing::ScopedApp bare(dir / "bare");
    // The folder is named for one project here, the other form the settings can take. It passes as
    // a Folder Sync folder, which leaves the missing grant as the reason for the refusal.
    settings(bare, Json{{"filesDestinationPathByProject", {{"p1", {{"path", old_dir.string()}}}}}});
    quill::testing::CommandHarness h(bare);
    auto call = h.call("folder_sync_migrate_copy", copy_payload());
    EXPECT_EQ(through_catalogue(call).error(), not_chosen);
    // With the old folder granted, the same error must now come from the new one.
    bare.scope().allow_directory(old_dir, true);
    call = h.call("folder_sync_migrate_copy", copy_payload());
    EXPECT_EQ(through_catalogue(call).error(), not_chosen);
    // Forbidden first and allowed afterwards: the later allow does not lift the forbid.
    bare.scope().forbid_directory(new_dir, true);
    bare.scope().allow_directory(new_dir, true);
    call = h.call("folder_sync_migrate_copy", copy_payload());
    EXPECT_EQ(through_catalogue(call).error(), not_chosen);  // forbidden wins
    // None of the refused calls got as far as creating the marker folder.
    EXPECT_FALSE(fs::exists(dir / "bare/data/folder-sync-migrations"));

    // Without Folder Sync folders in the settings, or without settings.
    settings(app, Json{{"theme", "dark"}});
    call = harness.call("folder_sync_migrate_copy", copy_payload());
    EXPECT_EQ(through_catalogue(call).error(), "Folder Sync is not set up");
    // This app has no settings file at all and gets the same reply as settings that do not mention
    // Folder Sync. A file that exists but does not parse is reported differently below.
    shell::testing::HeadlessApp plain(dir / "plain");
    quill::testing::CommandHarness hp(plain);
    call = hp.call("folder_sync_migrate_copy", copy_payload());
    EXPECT_EQ(through_catalogue(call).error(), "Folder Sync is not set up");
    write_file(dir / "plain/data/quillmark-settings.bin", "{not json");
    call = hp.call("folder_sync_migrate_copy", copy_payload());
    EXPECT_TRUE(through_catalogue(call).error().starts_with("settings unavailable: "));

    auto commit = harness.call("folder_sync_migrate_commit", Json::object());
    EXPECT_EQ(commands::folder_sync_migrate_commit(commit).error(),
              "invalid args `projectId` for command `folder_sync_migrate_commit`: command folder_sync_migrate_commit "
              "missing required key projectId");
    // The project id becomes the marker's file name, so an id with a slash is refused before a
    // path is built from it.
    auto rollback = harness.call("folder_sync_migrate_rollback", Json{{"projectId", "x/y"}});
    EXPECT_EQ(commands::folder_sync_migrate_rollback(rollback).error(), "bad project id");
}

TEST_F(Commands, ListingNeedsAChosenRoot) {
    // The prefix is given twice and the file must still be listed once.
    auto call = harness.call("folder_sync_list", Json{{"root", old_dir.string()}, {"prefixes", {"Shots", "Shots"}}});
    auto r = through_catalogue(call);
    ASSERT_TRUE(r) << r.error();
    const Json files = std::get<Json>(r->value);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0]["rel"], "Shots/a.mov");
    EXPECT_EQ(files[0]["size"], 8);

    // `app` exists but was never granted, so the listing is refused because of the grant and not
    // because of a missing folder.
    call = harness.call("folder_sync_list", Json{{"root", (dir / "app").string()}, {"prefixes", Json::array()}});
    EXPECT_EQ(through_catalogue(call).error(), "that folder was not chosen in this app; choose it again");
    call = harness.call("folder_sync_list", Json{{"root", old_dir.string()}, {"prefixes", {"../x"}}});
    EXPECT_EQ(through_catalogue(call).error(), "unsafe path: ../x");
    call = harness.call("folder_sync_list", Json{{"root", old_dir.string()}});
    EXPECT_EQ(through_catalogue(call).error(),
              "invalid args `prefixes` for command `folder_sync_list`: command folder_sync_list missing required key "
              "prefixes");
}

}  // namespace
}  // namespace quill::folder_sync_migrate
