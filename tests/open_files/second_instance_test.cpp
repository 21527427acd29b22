// A later launch handed over to the running instance: its deep links, the
// main window, its files (relative to its own working folder) in
// OpenedFiles, the page's grants and the "deep-link://new-url" events.
#include "open_files/second_instance.hpp"

#include <gtest/gtest.h>

#include "open_files/opened_files.hpp"
#include "scoped_app.hpp"
#include "shell/plugins/deep_link.hpp"

namespace quill::open_files {
namespace {
namespace fs = std::filesystem;
using shell::testing::EmittedEvent;
using testing::LogCapture;
using testing::TempHome;
using Json = json::Json;

// Each test calls on_second_instance and then looks at its four effects: the calls on the main
// window, the record in OpenedFiles, the file grants and the recorded events. The first launch has
// already left one file in the record and one link in the plugin, so a test can tell what the
// later launch added or replaced.
class SecondInstance : public ::testing::Test {
protected:
    SecondInstance() : app(t.root() / "app") {
        main = app.add_window("main");
        // manage() returns a reference, and opened keeps only its address, so it is usable only as
        // long as the app holds the object.
        opened = &app.manage(std::make_shared<OpenedFiles>(std::vector<std::string>{"file:///first.txt"}));
        deep_link = std::make_shared<shell::plugins::DeepLinkPlugin>(
            shell::plugins::DeepLinkOptions{"x.desktop", "Quillmark", {"/opt/quillmark", "quillmark://first"}, {}, {}});
        app.add_plugin(deep_link);
        // quillmark is the only scheme configured, which is why the https argument in the first
        // test produces no event.
        app.set_plugin_settings("deep-link", {{"desktop", {{"schemes", Json::array({"quillmark"})}}}});
        work = t.home() / "scripts";
        // The file must really exist, because names with nothing behind them are dropped.
        TempHome::write(work / "Act One.fountain");
    }
    // Returns a copy, made while the temporary lock is still held, so a test can compare the list
    // without keeping the record locked.
    std::vector<std::string> files() { return opened->record.lock_anyway()->files; }
    // The result is dereferenced unchecked, so p must be a path that file_url can turn into a URL.
    std::string url(const fs::path& p) { return *file_url(p); }

    // Declared before app, whose constructor needs its root; it is therefore also destroyed after
    // app.
    TempHome t;
    testing::ScopedApp app;
    std::shared_ptr<shell::testing::HeadlessWindow> main;
    OpenedFiles* opened = nullptr;
    std::shared_ptr<shell::plugins::DeepLinkPlugin> deep_link;
    fs::path work;
};

TEST_F(SecondInstance, HandsOverARelativeFileAndADeepLink) {
    // Of the six arguments only the relative file and the quillmark link have an effect; the
    // program name, the flag, the missing file and the https address leave no trace.
    on_second_instance(app,
                       {"/opt/quillmark", "Act One.fountain", "--verbose", "quillmark://open?scene=3",
                        (work / "missing.fountain").string(), "https://example.com/"},
                       work.string());
    const std::string act = url(work / "Act One.fountain");
    EXPECT_EQ(act, "file://" + work.string() + "/Act%20One.fountain");
    const auto events = app.recorded_events().taken();
    ASSERT_EQ(events.size(), 2u);
    // Links go out before files, each kind in its own event with an array as payload.
    EXPECT_EQ(events[0].target, "*");
    EXPECT_EQ(events[0].event, "deep-link://new-url");
    EXPECT_EQ(events[0].payload, Json::array({"quillmark://open?scene=3"}));
    EXPECT_EQ(events[1].target, "*");
    EXPECT_EQ(events[1].event, "deep-link://new-url");
    EXPECT_EQ(events[1].payload, Json::array({act}));

    EXPECT_EQ(main->calls(), (std::vector<std::string>{"unminimize", "show", "focus"}));
    EXPECT_EQ(files(), (std::vector<std::string>{"file:///first.txt", act}));
    // The grant covers the single file and not its folder: a sibling name stays refused.
    EXPECT_TRUE(app.fs_scope().is_allowed(work / "Act One.fountain"));
    EXPECT_FALSE(app.fs_scope().is_allowed(work / "other.fountain"));
    // The page asks for the current links: the later launch's.
    EXPECT_EQ(deep_link->current(app), std::vector<std::string>{"quillmark://open?scene=3"});
}

TEST_F(SecondInstance, AFileAlreadyListedIsNotAddedTwiceButStillSent) {
    const std::string act = url(work / "Act One.fountain");
    // The absolute name and the two relative ones all resolve to the same URL. The record
    // therefore gains it once, while the second event repeats it as often as the launch named it.
    on_second_instance(app, {"q", (work / "Act One.fountain").string()}, "/");
    on_second_instance(app, {"q", "Act One.fountain", "Act One.fountain"}, work.string());
    EXPECT_EQ(files(), (std::vector<std::string>{"file:///first.txt", act}));
    const auto events = app.recorded_events().taken();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].payload, Json::array({act, act}));
}

TEST_F(SecondInstance, AfterThePageTookTheFilesOnlyTheEventCarriesThem) {
    // This is the state after the page has fetched its files. From then on a new file must not be
    // put in the record, only sent.
    opened->record.lock_anyway()->taken = true;
    opened->record.lock_anyway()->files.clear();
    on_second_instance(app, {"q", "Act One.fountain"}, work.string());
    EXPECT_TRUE(files().empty());
    const auto events = app.recorded_events().taken();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].payload, Json::array({url(work / "Act One.fountain")}));
}

TEST_F(SecondInstance, WithoutFilesOnlyTheMainWindowComesForward) {
    on_second_instance(app, {"/opt/quillmark", "--new-window", "missing.txt"}, work.string());
    EXPECT_TRUE(app.recorded_events().taken().empty());
    EXPECT_EQ(main->calls(), (std::vector<std::string>{"unminimize", "show", "focus"}));
    EXPECT_EQ(files(), std::vector<std::string>{"file:///first.txt"});
    // The first launch's link is still the current one.
    EXPECT_EQ(deep_link->current(app), std::vector<std::string>{"quillmark://first"});
}

TEST_F(SecondInstance, RelativeNamesNeedTheLaunchsOwnFolder) {
    // Without it, never this process's folder: the relative name is skipped.
    const fs::path cwd = fs::current_path();
    fs::current_path(work);
    on_second_instance(app, {"q", "Act One.fountain", (work / "Act One.fountain").string()}, "");
    fs::current_path(cwd);
    EXPECT_EQ(files(), (std::vector<std::string>{"file:///first.txt", url(work / "Act One.fountain")}));
}

TEST_F(SecondInstance, AnEventThatCannotBeSentIsLoggedAndTheFilesStay) {
    // One file means one event, so failing a single send is enough. The file is recorded all the
    // same, and the failure ends as a warning.
    app.recorded_events().fail_next(1);
    LogCapture log;
    on_second_instance(app, {"q", "Act One.fountain"}, work.string());
    EXPECT_EQ(files(), (std::vector<std::string>{"file:///first.txt", url(work / "Act One.fountain")}));
    EXPECT_EQ(log.warnings(), std::vector<std::string>{"quill_mark_lib::open_files: could not hand opened files to "
                                                       "the page: no window of the application took the event"});
}

}  // namespace
}  // namespace quill::open_files
