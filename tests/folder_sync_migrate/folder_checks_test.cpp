/*
 * Checks two folder gates. check_sync_folder compares a path with the roots its FolderAccess
 * reports, so it gets a stub with fixed roots over real folders and links in a temporary tree.
 * check_chosen_folder goes through ShellFolderAccess on an app whose scope the test fills.
 * Refusals are matched by their full text, so a reworded message fails here.
 */
#include <gtest/gtest.h>

#include "folder_sync_migrate/folder_checks.hpp"
#include "lib/shell_folder_access.hpp"
#include "scoped_app.hpp"
#include "temp_tree.hpp"

namespace quill::folder_sync_migrate {
namespace {
using namespace testing;

// Grants every path, so no refusal in the check below can come from the grant; only the roots
// vary.
class Roots : public FolderAccess {
public:
    explicit Roots(Result<std::vector<std::string>> roots) : roots_(std::move(roots)) {}
    bool granted(const std::string&) const override { return true; }
    Result<std::vector<std::string>> roots() const override { return roots_; }

private:
    Result<std::vector<std::string>> roots_;
};

TEST(SyncFolderCheck, OnlyTheFolderItselfCounts) {
    TempFolder dir;
    fs::create_directories(dir / "Sync/Project");
    fs::create_directory_symlink(dir / "Sync", dir / "sync-link");
    const std::string sync = (dir / "Sync").string();
    const std::string missing_root = (dir / "gone").string();
    struct Case {
        std::vector<std::string> roots;
        std::string from;
        std::string error;  // empty: passes
    };
    // Neither a child nor a parent of a root counts: with root Sync, Sync/Project is refused, and
    // with root Sync/Project, Sync is refused.
    const Case cases[] = {
        {{sync}, sync, ""},
        {{missing_root, sync}, sync, ""},                        // an unresolvable root is skipped
        {{(dir / "sync-link").string()}, sync, ""},              // compared in canonical form
        {{sync}, (dir / "sync-link").string(), ""},
        {{sync}, (dir / "Sync/Project").string(), "the old folder is not a Folder Sync folder"},
        {{(dir / "Sync/Project").string()}, sync, "the old folder is not a Folder Sync folder"},
        {{sync}, (dir / "nope").string(), "old folder: No such file or directory (os error 2)"},
    };
    for (const auto& c : cases) {
        auto s = check_sync_folder(Roots(c.roots), c.from);
        if (c.error.empty()) EXPECT_TRUE(s) << c.from << ": " << s.error();
        else EXPECT_EQ(s.error(), c.error) << c.from;
    }
    // When the roots cannot be read, their error comes through unchanged, with no prefix.
    EXPECT_EQ(check_sync_folder(Roots(fail("settings unavailable: store is locked")), sync).error(),
              "settings unavailable: store is locked");
}

TEST(ChosenFolderCheck, AsksThePageScopeWithTheTextAsGiven) {
    TempFolder dir;
    quill::testing::ScopedApp app(dir / "app");
    ShellFolderAccess access(app);
    // These paths are never created by the test. Film passes through the recursive allow, while
    // private is refused although the allowed folder contains it.
    app.scope().allow_directory("/home/u/Sync", true);
    app.scope().forbid_directory("/home/u/Sync/private", true);
    EXPECT_TRUE(check_chosen_folder(access, "/home/u/Sync"));
    EXPECT_TRUE(check_chosen_folder(access, "/home/u/Sync/Film"));
    EXPECT_EQ(check_chosen_folder(access, "/home/u/Sync/private").error(),
              "that folder was not chosen in this app; choose it again");
    EXPECT_EQ(check_chosen_folder(access, "/home/u").error(), "that folder was not chosen in this app; choose it again");
    EXPECT_EQ(access.roots().error(), "Folder Sync is not set up");
}

}  // namespace
}  // namespace quill::folder_sync_migrate
