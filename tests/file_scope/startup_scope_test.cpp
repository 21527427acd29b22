// The start-up steps of the page's file scope on real files.
#include "file_scope/startup_scope.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/strict_json.hpp"
#include "scoped_app.hpp"
#include "shell/scope/glob.hpp"
#include "shell/scope/persisted_scope.hpp"

namespace quill::file_scope {
namespace {
namespace fs = std::filesystem;
using shell::scope::escape_glob;
using shell::scope::PatternLists;
using testing::LogCapture;
using testing::ScopedApp;
using testing::slurp;
using testing::TempHome;

// Makes a folder refuse new entries until release() or the end of the object's life. Only one of
// the two flags can be set, depending on the user the tests run as, and each records that its
// change succeeded, so release() undoes just what was done.
class ReadOnlyFolder {
public:
    explicit ReadOnlyFolder(const fs::path& dir) : dir_(dir) {
        // Root is not held back by permission bits, so a chmod would not make writes fail. The
        // immutable attribute stops root too, where the file system supports it.
        if (::geteuid() == 0) {
            const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
            int flags = 0;
            if (fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
                // The current flags are read first and the new one is added, so the folder's other
                // attributes survive the round trip.
                flags |= FS_IMMUTABLE_FL;
                immutable_ = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
            }
            if (fd >= 0) ::close(fd);
        } else {
            read_only_ = ::chmod(dir.c_str(), 0500) == 0;
        }
    }
    ~ReadOnlyFolder() { release(); }
    bool ok() const { return immutable_ || read_only_; }
    // May be called early by a test and again by the destructor: both flags are cleared at the
    // end, so the second call does nothing. It has to run before the temporary home is deleted,
    // because an immutable folder cannot be emptied. A lock local to a test body is gone before
    // the fixture's members are.
    void release() {
        if (immutable_) {
            const int fd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY);
            int flags = 0;
            if (fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
                flags &= ~FS_IMMUTABLE_FL;
                ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
            }
            if (fd >= 0) ::close(fd);
        }
        // Sets a fixed owner-only mode and does not restore the mode the folder had before.
        if (read_only_) ::chmod(dir_.c_str(), 0700);
        immutable_ = read_only_ = false;
    }

private:
    fs::path dir_;
    bool immutable_ = false, read_only_ = false;
};

// Gives each test a temporary home and an app whose folders lie in it. `t` must stay declared
// before `app`: members are built in that order, and the app's path comes from `t.root()`.
class Startup : public ::testing::Test {
protected:
    Startup() : app(t.root() / "app") { fs::create_directories(app.dirs().data); }
    fs::path saved() const { return app.dirs().data / ".persisted-scope"; }
    fs::path grants() const { return app.dirs().local_data / "session-grants.json"; }
    // ASSERT_TRUE returns from this helper only. If the write fails, the test is marked as failed
    // but its body runs on.
    void write_saved(const PatternLists& lists) { ASSERT_TRUE(shell::scope::write_persisted_scope(saved(), lists)); }
    void write_grants(const std::vector<std::string>& list) { TempHome::write(grants(), json::Json(list).dump()); }
    // Dereferences the parse result unchecked, so it is only for tests that expect a well-formed
    // file. The malformed case compares raw bytes with slurp() instead.
    PatternLists read_saved() const { return *shell::scope::parse_persisted_scope(slurp(saved())); }
    TempHome t;
    ScopedApp app;
};

TEST_F(Startup, ForbidsTheBackendsOwnFilesAndTheGrantFiles) {
    // Both folders are allowed recursively first, so the refusals below show that a forbid beats
    // an allow that covers the same path.
    app.scope().allow_directory(app.dirs().config, true);
    app.scope().allow_directory(app.dirs().data, true);
    forbid_backend_files(app);
    const auto& d = app.dirs();
    // `round-trip` is tried both as the folder itself and through a file two levels down, so the
    // forbid must cover the folder and its contents.
    for (const auto& p : {d.config / "python.json", d.config / "ai_endpoints.json", d.config / "mcp.json",
                          d.local_data / "round-trip", d.local_data / "round-trip" / "job" / "a.png",
                          d.data / ".persisted-scope", d.local_data / "session-grants.json",
                          d.data / "quillmark-secret.json", d.data / "quillmark-vault.hold",
                          d.local_data / "folder-sync-recursive.pending", d.local_data / "folder-sync-recursive.done",
                          d.data / "folder-sync-migrations" / "p1.json"}) {
        EXPECT_TRUE(app.fs_scope().is_forbidden(p)) << p;
        EXPECT_FALSE(app.fs_scope().is_allowed(p)) << p;
    }
    // The counter-check: an ordinary file in the same config folder stays allowed, so the refusals
    // above do not come from a missing grant.
    EXPECT_TRUE(app.fs_scope().is_allowed(d.config / "ui.json"));
    EXPECT_EQ(backend_forbidden_targets(d).front(), (GrantTarget{GrantTarget::Kind::file, d.config / "python.json"}));
}

// With the home behind a link, the page (and the file services asking
// is_off_limits_to_page) may name a file through the link or by its real
// path, and most of these files do not exist yet when they are forbidden.
TEST(StartupLinkedHome, ForbidsTheBackendsOwnFilesThroughTheLinkAndByTheirRealPath) {
    TempHome t(TempHome::BehindLink{});
    ScopedApp app(t.home() / "app");
    const auto& d = app.dirs();
    app.scope().allow_directory(t.real_home() / "app" / "config", true);
    app.scope().allow_directory(t.real_home() / "app" / "data", true);
    forbid_backend_files(app);
    std::size_t tried = 0;
    for (const auto& target : backend_forbidden_targets(d)) {
        // For a folder target the question is put for a file inside it, which shows that the
        // forbid reaches below the folder.
        const fs::path named = target.kind == GrantTarget::Kind::file ? target.path : target.path / "inner.json";
        // Swaps the linked home for the real one: `<home>/app/config/python.json` gives
        // `app/config/python.json`, which is then appended to the real home.
        const fs::path real = t.real_home() / named.lexically_relative(t.home());
        for (const auto& p : {named, real}) {
            EXPECT_TRUE(is_off_limits_to_page(app, p.string())) << p;
            EXPECT_FALSE(is_granted_to_page(app, p.string())) << p;
        }
        ++tried;
    }
    // Keeps the loop from passing on an empty or shortened list. A change in the number of
    // forbidden targets has to be made here too.
    EXPECT_EQ(tried, 11u);
    EXPECT_TRUE(is_granted_to_page(app, (d.config / "ui.json").string()));
}

TEST_F(Startup, TidyDropsOneRunFolderGrantsUnlessTheFolderIsAlsoRecursive) {
    const std::string dropped = "/home/ann/Drop", both = "/home/ann/Both", picked = "/home/ann/picked.txt";
    const std::string file = "/home/ann/once.txt";
    write_saved({{dropped, dropped + "/*", both, both + "/*", both + "/**", picked, file, "/home/ann/we[*]rd"},
                 {"/forbidden"}});
    // The notes hold plain paths while the saved scope holds escaped patterns: the note `we*rd`
    // has to match the pattern `we[*]rd`, so the two cannot be compared as they stand.
    write_grants({dropped, both, file, "/home/ann/we*rd"});
    tidy_saved_scope(app);
    EXPECT_EQ(read_saved(),
              (PatternLists{{both, both + "/*", both + "/**", picked}, {"/forbidden"}}));
    EXPECT_FALSE(fs::exists(grants()));
}

TEST_F(Startup, TidyWithoutSavedScopeRemovesOnlyTheNotes) {
    write_grants({"/a"});
    tidy_saved_scope(app);
    EXPECT_FALSE(fs::exists(grants()));
    EXPECT_FALSE(fs::exists(saved()));
}

// A scope that cannot be parsed is neither rewritten nor replaced by an empty one. The notes stay
// with it, since they have not been applied to anything yet.
TEST_F(Startup, TidyLeavesAMalformedSavedScopeAndItsNotesAsTheyAre) {
    TempHome::write(saved(), std::string(17, '\0'));
    write_grants({"/a"});
    LogCapture log;
    tidy_saved_scope(app);
    EXPECT_EQ(slurp(saved()), std::string(17, '\0'));
    EXPECT_EQ(read_session_grants(grants()), std::vector<std::string>{"/a"});
    EXPECT_EQ(log.warnings(), std::vector<std::string>{"quill_mark_lib::file_scope: the saved file scope has a shape "
                                                       "this cannot read; left as it is"});
}

// An empty note list ends the work early: the saved scope keeps its inode and even the notes file
// stays. A list with entries is removed once handled, also when it matched nothing.
TEST_F(Startup, TidyWithNoNotesTouchesNothing) {
    write_saved({{"/a", "/a/*"}, {}});
    write_grants({});
    struct stat before {}, after {};
    ::stat(saved().c_str(), &before);
    tidy_saved_scope(app);
    ::stat(saved().c_str(), &after);
    // Comparing inodes also catches a rewrite that would put the same content back, which a
    // comparison of contents would miss.
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_TRUE(fs::exists(grants()));
}

TEST_F(Startup, TidyDoesNotRewriteAScopeThatKeepsEverything) {
    write_saved({{"/kept", "/kept/*"}, {}});
    write_grants({"/other"});
    struct stat before {}, after {};
    ::stat(saved().c_str(), &before);
    tidy_saved_scope(app);
    ::stat(saved().c_str(), &after);
    EXPECT_EQ(before.st_ino, after.st_ino);  // a rewrite would have renamed a new file over it
    EXPECT_FALSE(fs::exists(grants()));
}

// The notes may go only after the scope is rewritten. Removed earlier, they would leave `/a`
// granted with nothing to say that it was meant for one run.
TEST_F(Startup, TidyKeepsTheNotesWhenTheRewriteFails) {
    write_saved({{"/a", "/a/*"}, {}});
    write_grants({"/a"});
    // No new file can be made in the data folder: the temporary of the
    // rewrite fails (immutable for root, read-only for anyone else).
    ReadOnlyFolder lock(app.dirs().data);
    // Neither way works everywhere, for example when root runs on a file system without the
    // immutable flag. Without the lock the rewrite would succeed and the checks below would fail
    // for the wrong reason.
    if (!lock.ok()) GTEST_SKIP() << "cannot make a folder read-only here";
    LogCapture log;
    tidy_saved_scope(app);
    lock.release();
    EXPECT_EQ(read_saved(), (PatternLists{{"/a", "/a/*"}, {}}));
    EXPECT_TRUE(fs::exists(grants()));
    ASSERT_EQ(log.warnings().size(), 1u);
}

// ----- Folder Sync folders --------------------------------------------------------

class FolderSync : public Startup {
protected:
    // The two marker files carry the state between starts: `pending` holds the number of starts
    // tried so far, and `done` ends the work for good.
    fs::path done() const { return app.dirs().local_data / "folder-sync-recursive.done"; }
    fs::path pending() const { return app.dirs().local_data / "folder-sync-recursive.pending"; }
    void settings(const json::Json& value) { TempHome::write(app.dirs().data / "quillmark-settings.bin", value.dump()); }
    static json::Json folder(const std::string& path) { return json::Json{{"path", path}}; }
};

TEST_F(FolderSync, NoSettingsMeansDoneAtOnce) {
    grant_folder_sync_folders(app);
    EXPECT_EQ(slurp(done()), "done");
    EXPECT_FALSE(fs::exists(pending()));
}

TEST_F(FolderSync, GrantsAChosenExistingFolderRecursivelyOnce) {
    const auto sync = t.home() / "Sync";
    TempHome::write(sync / "p1" / "media" / "a.png");
    // The escaped folder in the saved scope is the evidence that the user once chose it. The
    // settings alone are not enough, as the refusal test below shows.
    write_saved({{escape_glob(sync.string())}, {}});
    settings({{"filesDestinationPath", folder(sync.string())},
              {"filesDestinationPathByProject", {{"p1", folder(sync.string())}}}});
    grant_folder_sync_folders(app);
    EXPECT_TRUE(app.fs_scope().is_allowed(sync / "p1" / "media" / "a.png"));
    EXPECT_EQ(app.scope().snapshot().allowed,
              (std::vector<std::string>{escape_glob(sync.string()), escape_glob(sync.string()) + "/**"}));
    EXPECT_TRUE(fs::exists(done()));

    // A second app on the same folders stands for the next start. Its scope begins empty, so an
    // empty list afterwards shows that the `done` marker stopped the work.
    ScopedApp next(t.root() / "app");
    grant_folder_sync_folders(next);  // done: nothing happens again
    EXPECT_TRUE(next.scope().snapshot().allowed.empty());
}

TEST_F(FolderSync, RefusesFoldersNeverChosenOffLimitsOrTooShallow) {
    const auto never = t.home() / "Never";
    fs::create_directories(never);
    fs::create_directories(t.home() / ".config" / "x");
    std::vector<std::string> texts{never.string(), "/", "/tmp", t.home().string(), "relative/folder",
                                   (t.home() / ".config" / "x").string()};
    PatternLists chosen;
    // Each path except `Never` is put in the saved scope as chosen, so those are refused by
    // another rule: too shallow, relative or off limits. `Never` is the one refused for lack of a
    // choice.
    for (const auto& s : texts)
        if (s != never.string()) chosen.allowed.push_back(escape_glob(s));
    write_saved(chosen);
    json::Json projects = json::Json::object();
    for (std::size_t i = 0; i < texts.size(); ++i) projects["p" + std::to_string(i)] = folder(texts[i]);
    settings({{"filesDestinationPathByProject", projects}});
    grant_folder_sync_folders(app);
    EXPECT_TRUE(app.scope().snapshot().allowed.empty());
    EXPECT_TRUE(fs::exists(done()));  // refused for good, nothing missing
}

// Each start uses a new app object, so the count can only come from the `pending` file. Starts one
// to four leave 1 to 4 there, and the fifth gives up: it writes `done` and removes `pending`.
TEST_F(FolderSync, AMissingFolderIsTriedAtFiveStartsInAll) {
    const auto drive = t.home() / "Drive" / "Sync";
    write_saved({{escape_glob(drive.string())}, {}});
    settings({{"filesDestinationPath", folder(drive.string())}});
    for (int start = 1; start <= 4; ++start) {
        ScopedApp a(t.root() / "app");
        grant_folder_sync_folders(a);
        EXPECT_EQ(slurp(pending()), std::to_string(start));
        EXPECT_FALSE(fs::exists(done()));
    }
    ScopedApp fifth(t.root() / "app");
    grant_folder_sync_folders(fifth);
    EXPECT_EQ(slurp(done()), "done");
    EXPECT_FALSE(fs::exists(pending()));
}

TEST_F(FolderSync, SettingsThatAreNoJsonAreLoggedAndLeaveNoMarker) {
    TempHome::write(app.dirs().data / "quillmark-settings.bin", "{not json");
    LogCapture log;
    grant_folder_sync_folders(app);
    // Without `done`, a later start is not kept from reading the settings again.
    EXPECT_FALSE(fs::exists(done()));
    ASSERT_EQ(log.warnings().size(), 1u);
    // Only the fixed beginning is compared, because the rest is the parser's own wording.
    EXPECT_TRUE(log.warnings()[0].find("could not read the Folder Sync folders from the settings: ") !=
                std::string::npos);
}

}  // namespace
}  // namespace quill::file_scope
