// The setup hook over the headless shell, on real files under a temporary
// home: its steps in their order, what each hands to the shell, the steps
// that fail the start, the tray menu's items and the splash fail-safe.
#include "lib/setup_hook.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "child_run.hpp"
#include "core/strict_json.hpp"
#include "file_scope/startup_scope.hpp"
#include "scoped_app.hpp"
#include "shell/plugins/deep_link.hpp"
#include "shell/scope/glob.hpp"
#include "shell/scope/persisted_scope.hpp"
#include "tray/tray_menu.hpp"
#include "windows/windows.hpp"

namespace quill {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using shell::scope::escape_glob;
using shell::scope::PatternLists;
using testing::eventually;
using testing::LogCapture;
using testing::slurp;
using testing::TempHome;

// Without a delay no fail-safe runs, so it cannot reveal the main window while a test looks at the
// windows.
const SetupOptions k_no_failsafe{std::nullopt};

// Looks for the text inside each entry, so a caller can give just part of a log line.
bool contains(const std::vector<std::string>& list, std::string_view text) {
    for (const auto& s : list)
        if (s.find(text) != std::string::npos) return true;
    return false;
}

// Sets up an application under a temporary home with a hidden main window, a visible splash window
// and a tray, the state a start begins from. The path helpers name the files that carry
// information from one start to the next. The order of the members matters: root is made from t,
// and app from root.
class SetupHook : public ::testing::Test {
protected:
    SetupHook() : root(t.root() / "app"), app(root) {
        fs::create_directories(app.dirs().data);
        main = app.add_window("main", false);
        splash = app.add_window("splashscreen", true);
        tray = app.add_tray("main");
    }
    const quill::AppDirs& dirs() const { return app.dirs(); }
    fs::path saved() const { return dirs().data / ".persisted-scope"; }
    fs::path grants() const { return dirs().local_data / "session-grants.json"; }
    fs::path done() const { return dirs().local_data / "folder-sync-recursive.done"; }
    fs::path pending() const { return dirs().local_data / "folder-sync-recursive.pending"; }
    // ASSERT_TRUE leaves only this helper, which has to return void for it; a failure marks the
    // test as failed but the calling test goes on.
    void write_saved(const PatternLists& lists) { ASSERT_TRUE(shell::scope::write_persisted_scope(saved(), lists)); }
    void settings(const json::Json& value) { TempHome::write(dirs().data / "quillmark-settings.bin", value.dump()); }
    static json::Json folder(const fs::path& path) { return json::Json{{"path", path.string()}}; }

    // A saved scope with a folder dropped in the last run, a file picked in
    // a dialog and a Folder Sync folder chosen in a dialog.
    void last_run() {
        sync = t.home() / "Sync";
        fs::create_directories(sync);
        dropped = t.home() / "Dropped";
        // Paths are escaped so that glob characters in a folder name are matched literally. The
        // dropped folder has two patterns, itself and its direct children, and both have to go at
        // the next start.
        write_saved({{escape_glob(dropped.string()), escape_glob(dropped.string()) + "/*",
                      escape_glob((t.home() / "picked.txt").string()), escape_glob(sync.string())},
                     {}});
        // This list tells the dropped folder apart from the picked file and the chosen folder,
        // which stand in the same saved scope.
        TempHome::write(grants(), json::Json(std::vector<std::string>{dropped.string()}).dump());
        settings({{"filesDestinationPath", folder(sync)}});
    }

    TempHome t;
    fs::path root;
    shell::testing::HeadlessApp app;
    std::shared_ptr<shell::testing::HeadlessWindow> main, splash;
    std::shared_ptr<shell::testing::HeadlessTray> tray;
    fs::path sync, dropped;
};

TEST_F(SetupHook, StepsRunInTheirOrder) {
    last_run();
    ASSERT_TRUE(setup_app(app, k_no_failsafe));

    std::vector<std::string> expected;
    // The expected entries are built from the same function that supplies the targets, so the list
    // can grow without a change here. The check of the first entry further down pins at least one
    // target by name.
    for (const auto& target : file_scope::backend_forbidden_targets(dirs()))
        expected.push_back(target.kind == file_scope::GrantTarget::Kind::file ? "forbid_file " + target.path.string()
                                                                   : "forbid_directory " + target.path.string() +
                                                                         " recursive");
    // The order from here on is fixed: the forbidden paths are in place before the saved scope is
    // restored, and the Folder Sync grant follows the restore.
    expected.push_back("register_persisted_scope");
    expected.push_back("allow_directory " + sync.string() + " recursive");
    expected.push_back("tray main set_menu");
    expected.push_back("window main on_event");
    expected.push_back("app_menu");
    EXPECT_EQ(app.journal(), expected);
    EXPECT_EQ(expected.front(), "forbid_file " + (dirs().config / "python.json").string());

    // The scope restored is the tidied one: the dropped folder's grants are
    // gone, the picked file and the chosen folder stay.
    EXPECT_EQ(app.restored_scope(),
              (PatternLists{{escape_glob((t.home() / "picked.txt").string()), escape_glob(sync.string())}, {}}));
    EXPECT_FALSE(fs::exists(grants()));
    // "done" marks the Folder Sync grant as settled. No pending file is left, because the folder
    // existed at this first start.
    EXPECT_EQ(slurp(done()), "done");
    EXPECT_FALSE(fs::exists(pending()));

    const auto menu = tray->menu();
    ASSERT_TRUE(menu);
    const auto& items = menu->items();
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].id, "tray-open-window");
    EXPECT_EQ(items[0].text, "Open Window");
    EXPECT_EQ(items[1].id, "tray-quit");
    EXPECT_EQ(items[1].text, "Quit Quillmark");
    EXPECT_TRUE(items[0].enabled && items[1].enabled);
    const auto app_menu = app.app_menu();
    ASSERT_TRUE(app_menu);
    // An application menu is set, but it has no entries.
    EXPECT_TRUE(app_menu->items().empty());
}

// The shell's own scope and persisted-scope plugin: what one start leaves
// in ".persisted-scope" for the next.
TEST_F(SetupHook, OneStartLeavesTheTidiedScopeWithTheFolderSyncGrant) {
    last_run();
    // A second application on the same root reads the files last_run() wrote; the fixture's own
    // application is not started here.
    shell::testing::HeadlessApp real(root);
    ASSERT_TRUE(setup_app(real, k_no_failsafe));
    // The file lies several levels down, so the saved pattern for the folder itself would not
    // cover it; the recursive grant is needed.
    EXPECT_TRUE(real.fs_scope().is_allowed(sync / "p1" / "media" / "a.png"));
    EXPECT_FALSE(real.fs_scope().is_allowed(dropped / "a.txt"));
    EXPECT_TRUE(real.fs_scope().is_forbidden(dirs().config / "mcp.json"));

    const auto lists = shell::scope::parse_persisted_scope(slurp(saved()));
    ASSERT_TRUE(lists);
    const std::vector<std::string> allowed{escape_glob((t.home() / "picked.txt").string()), escape_glob(sync.string()),
                                           escape_glob(sync.string()) + "/**"};
    EXPECT_EQ(lists->allowed, allowed);
    EXPECT_NE(std::find(lists->forbidden.begin(), lists->forbidden.end(),
                        escape_glob((dirs().config / "mcp.json").string())),
              lists->forbidden.end());
}

TEST_F(SetupHook, AMissingFolderSyncFolderIsRetriedAtFiveStarts) {
    const auto drive = t.home() / "Drive" / "Sync";
    write_saved({{escape_glob(drive.string())}, {}});
    settings({{"filesDestinationPath", folder(drive)}});
    // The folder is never created. Starts 1 to 4 leave their number in the pending file; the fifth
    // gives up, writes "done" and removes the counter, so later starts have nothing left to retry.
    for (int start = 1; start <= 5; ++start) {
        // A new application for each start means that the count can survive only through the files
        // under root.
        shell::testing::HeadlessApp next(root);
        next.add_window("main");
        ASSERT_TRUE(setup_app(next, k_no_failsafe));
        if (start < 5) {
            EXPECT_EQ(slurp(pending()), std::to_string(start));
            EXPECT_FALSE(fs::exists(done()));
        }
    }
    EXPECT_EQ(slurp(done()), "done");
    EXPECT_FALSE(fs::exists(pending()));
}

TEST_F(SetupHook, TrayItemsShowTheMainWindowAndQuit) {
    ASSERT_TRUE(setup_app(app, k_no_failsafe));
    // An unknown id must do nothing: the calls checked below hold no trace of it.
    tray->choose(app, "no-such-item");
    tray->choose(app, "tray-open-window");
    // "on_event" comes from the setup, which installs the close handler; the other three come from
    // the menu item, in this order.
    EXPECT_EQ(main->calls(), (std::vector<std::string>{"on_event", "unminimize", "show", "focus"}));
    EXPECT_TRUE(main->state().visible);
    EXPECT_FALSE(app.exit_code());
    tray->choose(app, "tray-quit");
    EXPECT_EQ(app.exit_code(), 0);
}

TEST_F(SetupHook, ClosingTheMainWindowHidesItEvenWithoutATray) {
    shell::testing::HeadlessApp bare(root);
    auto window = bare.add_window("main", true);
    // The capture has to exist before the hook runs, because the warnings are logged during the
    // setup.
    LogCapture log;
    ASSERT_TRUE(setup_app(bare, k_no_failsafe));
    EXPECT_TRUE(contains(log.warnings(), "quill_mark_lib::tray: tray 'main' not found; skipping tray menu setup"));
    // Closing turns into hiding: the window still exists and keeps its label, and the application
    // does not exit although no window is visible.
    window->close();
    EXPECT_TRUE(window->state().exists);
    EXPECT_FALSE(window->state().visible);
    EXPECT_EQ(bare.window_labels(), std::vector<std::string>{"main"});
    EXPECT_FALSE(bare.exit_code());
    // Other windows still close.
    auto other = bare.add_window("splashscreen", true);
    other->close();
    EXPECT_FALSE(other->state().exists);
}

TEST_F(SetupHook, WithoutAMainWindowTheCloseInterceptionIsSkipped) {
    shell::testing::HeadlessApp bare(root);
    LogCapture log;
    ASSERT_TRUE(setup_app(bare, k_no_failsafe));
    EXPECT_TRUE(
        contains(log.warnings(), "quill_mark_lib::tray: window 'main' not found; skipping close interception"));
    // The application menu is the last step, so its presence shows that the hook went on after the
    // warning.
    EXPECT_TRUE(bare.app_menu());
}

TEST_F(SetupHook, FailingStepsEndTheHookThere) {
    // Each case makes one step refuse and names the journal entry expected just before it. If that
    // entry is still the last one, neither the failing step nor a later one was recorded.
    struct Case {
        const char* what;
        std::function<void(shell::testing::HeadlessApp&, shell::testing::HeadlessTray&)> arrange;
        std::string error;
        std::string last;  // the journal's last entry
    };
    // In the tray case the registration is the last entry because the emptied root has no Folder
    // Sync setting, so no allow_directory entry comes between.
    const std::vector<Case> cases = {
        {"persisted scope", [](auto& a, auto&) { a.refuse_persisted_scope("cannot restore"); }, "cannot restore",
         "forbid_file " + (dirs().local_data / "folder-sync-recursive.done").string()},
        {"tray menu", [](auto&, auto& tr) { tr.refuse_menu("the tray icon main is gone"); },
         "the tray icon main is gone", "register_persisted_scope"},
        {"application menu", [](auto& a, auto&) { a.refuse_app_menu("no menu bar"); }, "no menu bar",
         "window main on_event"},
    };
    for (const auto& c : cases) {
        // Clears what the previous case left on disk, such as the Folder Sync marks, so that each
        // case is a first start.
        fs::remove_all(root);
        shell::testing::HeadlessApp a(root);
        a.add_window("main");
        auto tr = a.add_tray("main");
        c.arrange(a, *tr);
        auto r = setup_app(a, k_no_failsafe);
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error(), c.error) << c.what;
        ASSERT_FALSE(a.journal().empty());
        EXPECT_EQ(a.journal().back(), c.last) << c.what;
    }
}

TEST_F(SetupHook, RegistersTheDeepLinkSchemeWithTheDesktop) {
    const auto applications = t.home() / ".local" / "share" / "applications";
    // The schemes are given as a list here; the failure test below gives a single scheme as a
    // plain string.
    app.set_plugin_settings("deep-link", {{"desktop", {{"schemes", json::Json::array({"quillmark"})}}}});
    // The folder option is left empty, so the files are expected in the applications folder under
    // the temporary home.
    app.add_plugin(std::make_shared<shell::plugins::DeepLinkPlugin>(
        shell::plugins::DeepLinkOptions{"quill-test-handler.desktop", "Quillmark", {"quillmark"}, {}, "/usr/bin/true"}));
    ASSERT_TRUE(setup_app(app, k_no_failsafe));
    // The registration runs programs on the blocking pool; its last step
    // writes the folder's MIME cache.
    ASSERT_TRUE(eventually([&] { return fs::exists(applications / "mimeinfo.cache"); }));
    EXPECT_NE(slurp(applications / "quill-test-handler.desktop").find("MimeType=x-scheme-handler/quillmark;"),
              std::string::npos);
    EXPECT_NE(slurp(applications / "mimeinfo.cache").find("x-scheme-handler/quillmark=quill-test-handler.desktop"),
              std::string::npos);
}

TEST_F(SetupHook, AFailedDeepLinkRegistrationIsLoggedAndTheStartGoesOn) {
    // A plain file where a folder is needed makes the registration fail whatever rights the user
    // has, which a read-only folder would not do for root.
    const auto blocked = t.home() / "not-a-folder";
    TempHome::write(blocked);
    app.set_plugin_settings("deep-link", {{"desktop", {{"schemes", "quillmark"}}}});
    app.add_plugin(std::make_shared<shell::plugins::DeepLinkPlugin>(
        shell::plugins::DeepLinkOptions{"quill-test-handler.desktop", "Quillmark", {}, blocked / "applications",
                                        "/usr/bin/true"}));
    LogCapture log;
    ASSERT_TRUE(setup_app(app, k_no_failsafe));
    EXPECT_TRUE(app.app_menu());
    // The hook has already returned success by now; the failure comes from background work, so the
    // warning has to be waited for.
    ASSERT_TRUE(eventually([&] { return contains(log.warnings(), "deep link scheme registration failed: "); }));
    EXPECT_TRUE(contains(log.warnings(), "quill_mark_lib: deep link scheme registration failed: cannot make " +
                                             (blocked / "applications").string()));
}

// ----- splash fail-safe ----------------------------------------------------------

TEST_F(SetupHook, TheFailSafeRevealsAHiddenMainWindowOnly) {
    // The delay is printed in whole seconds, so 1 ms appears as "0s".
    const std::string fired =
        "quill_mark_lib: splash fail-safe fired after 0s: frontend never signalled ready, revealing main window anyway";
    struct Case {
        const char* what;
        bool main_exists, main_visible;
        bool fires;
    };
    // The main window's visibility decides: visible means nothing is left to do, while hidden or
    // missing makes the fail-safe fire. With no main window the warning is still logged and the
    // splash window still goes.
    for (const Case c : {Case{"hidden main", true, false, true}, Case{"visible main", true, true, false},
                         Case{"no main", false, false, true}}) {
        shell::testing::HeadlessApp a(root);
        std::shared_ptr<shell::testing::HeadlessWindow> m;
        if (c.main_exists) m = a.add_window("main", c.main_visible);
        auto s = a.add_window("splashscreen", true);
        LogCapture log;
        // Called directly, not through the hook, so it has finished when it returns and the checks
        // below need no waiting.
        splash_failsafe(a, 1ms);
        EXPECT_EQ(contains(log.warnings(), fired), c.fires) << c.what;
        // The splash window is closed exactly in the cases where the fail-safe fires.
        EXPECT_EQ(s->state().exists, !c.fires) << c.what;
        if (m && c.fires) {
            // close_splashscreen: shown and focused, not unminimised.
            EXPECT_EQ(m->calls(), (std::vector<std::string>{"show", "focus"})) << c.what;
            EXPECT_TRUE(m->state().visible);
        }
        // A window that is already visible must not be shown or focused again, which would take
        // the focus from the user.
        if (m && !c.fires) {
            EXPECT_TRUE(m->calls().empty()) << c.what;
        }
    }
}

TEST_F(SetupHook, TheHookStartsTheFailSafeWithItsDelay) {
    LogCapture log;
    // Here the hook itself starts the timer and returns before it ends, hence the waiting below.
    ASSERT_TRUE(setup_app(app, SetupOptions{20ms}));
    ASSERT_TRUE(eventually([&] { return !splash->state().exists; }));
    // Read without waiting, so it relies on the main window being shown by the time the splash
    // window is gone.
    EXPECT_TRUE(main->state().visible);
    EXPECT_TRUE(eventually([&] { return contains(log.warnings(), "splash fail-safe fired after 0s"); }));
}

}  // namespace
}  // namespace quill
