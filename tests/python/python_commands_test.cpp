/*
 * Calls python_scan, python_add and python_remove through a harness and checks their replies
 * together with what ends up in python.json. Each test has its own headless app with scripted
 * dialogs, and search roots inside the scratch folder, so the machine's interpreters show up only
 * where a test links one in. Scanning reports found and saved interpreters, adding goes from the
 * picked folder through the probe to the saved list, and removing works on that list alone.
 */
#include "python/python_commands.hpp"

#include <gtest/gtest.h>

#include "command_harness.hpp"
#include "python/interpreter_search.hpp"
#include "python/python_settings.hpp"
#include "python_fakes.hpp"

namespace quill::commands {
namespace {
namespace fs = std::filesystem;
using quill::testing::write_fake_python;
using quill::testing::write_text;

class PythonCommands : public quill::testing::ScratchFolder {
protected:
    void SetUp() override {
        ScratchFolder::SetUp();
        app_ = std::make_unique<shell::testing::HeadlessApp>(dir_ / "app");
        harness_ = std::make_unique<quill::testing::CommandHarness>(*app_);
        // The override holds for the whole process. TearDown clears it, or later tests would
        // search a folder that is gone.
        python::test_override_search_roots(python::SearchRoots{dir_ / "root", dir_ / "home"});
    }
    void TearDown() override {
        python::test_override_search_roots(std::nullopt);
        ScratchFolder::TearDown();
    }

    Json reply(const CommandResult& r) {
        // A failed command is recorded here with its error text, and the null returned lets the
        // calling test go on.
        EXPECT_TRUE(r) << (r ? "" : r.error());
        return r ? std::get<Json>(r->value) : Json();
    }
    std::string file_text() {
        std::ifstream in(dir_ / "app" / "config" / "python.json", std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }

    // Declared before harness_, which is built on it, so it is destroyed after it.
    std::unique_ptr<shell::testing::HeadlessApp> app_;
    std::unique_ptr<quill::testing::CommandHarness> harness_;
};

TEST_F(PythonCommands, ScanReportsThisMachinesInterpreter) {
    // The search finds the real interpreter through the fake root; python.json
    // names one that is gone.
    fs::create_directories(dir_ / "root/usr/bin");
    fs::create_symlink(quill::testing::k_system_python, dir_ / "root/usr/bin/python3");
    ASSERT_TRUE(python::save_python_settings(*app_, {"/gone/bin/python3"}));

    auto call = harness_->call("python_scan", Json::object());
    Json report = reply(python_scan(call));
    std::vector<std::string> keys;
    for (auto it = report.begin(); it != report.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"supported", "interpreters", "nvidia", "unusable"}));
    EXPECT_EQ(report["supported"], true);
    ASSERT_EQ(report["interpreters"].size(), 1u);
    const Json& py = report["interpreters"][0];
    EXPECT_EQ(py["path"], (dir_ / "root/usr/bin/python3").string());
    // The interpreter reports its real prefix, although it was found through a link in the fake
    // root.
    EXPECT_EQ(py["prefix"], "/usr");
    EXPECT_EQ(py["added"], false);
    EXPECT_TRUE(py["packages"]["numpy"].is_string());
    // The PyTorch record is there exactly when the interpreter has PyTorch.
    EXPECT_EQ(py["torch"].is_null(), py["packages"]["torch"].is_null());
    // The fake root has no nvidia-smi, so this is null even on a machine with a card.
    EXPECT_TRUE(report["nvidia"].is_null());
    // A saved interpreter that no longer starts is listed with the probe's message and not
    // silently dropped.
    EXPECT_EQ(report["unusable"].dump(),
              R"J([{"path":"/gone/bin/python3","reason":"could not start it: No such file or directory (os error 2)"}])J");
}

TEST_F(PythonCommands, AddProbesAndRemembersThePickedEnvironment) {
    const fs::path env = dir_ / "projects" / "sd";
    // The environment lies in .venv below the folder that is picked, so the reply must name the
    // interpreter inside it and not the picked folder.
    auto python = quill::testing::make_venv(env / ".venv");
    app_->scripted_dialogs().answer_pick(std::vector<fs::path>{env});

    auto call = harness_->call("python_add", Json{{"title", "Choose a Python environment"}});
    Json added = reply(python_add(call));
    EXPECT_EQ(added["path"], python.string());
    EXPECT_EQ(added["added"], true);
    EXPECT_EQ(added["venv"], true);
    EXPECT_EQ(added["prefix"], (env / ".venv").string());
    EXPECT_EQ(app_->scripted_dialogs().asked_titles(), std::vector<std::string>{"Choose a Python environment"});
    EXPECT_EQ(file_text(), "{\n  \"added\": [\n    \"" + python.string() + "\"\n  ]\n}");
    EXPECT_TRUE(python::is_known_interpreter(*app_, python));

    // Picking it again does not add it twice.
    app_->scripted_dialogs().answer_pick(std::vector<fs::path>{env});
    auto again = harness_->call("python_add", Json{{"title", "t"}});
    EXPECT_EQ(reply(python_add(again))["path"], python.string());
    // The second pick gives a full reply again, but the saved list keeps a single entry.
    EXPECT_EQ(python::load_python_settings(*app_), std::vector<std::string>{python.string()});
}

TEST_F(PythonCommands, AddRepliesNullNoPythonOrTheProbeFailure) {
    auto cancelled = harness_->call("python_add", Json{{"title", "t"}});  // no scripted answer: cancelled
    // Cancelling is a success with a null reply, unlike a folder without an interpreter, which
    // gives the error no-python.
    EXPECT_TRUE(reply(python_add(cancelled)).is_null());

    fs::create_directories(dir_ / "empty");
    app_->scripted_dialogs().answer_pick(std::vector<fs::path>{dir_ / "empty"});
    auto none = harness_->call("python_add", Json{{"title", "t"}});
    auto r = python_add(none);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "no-python");

    // This folder does have a bin/python3, so the search for one succeeds and the probe is what
    // fails. Saving comes only after a good probe, which is why no settings file may appear.
    write_fake_python(dir_ / "broken/bin/python3", "no marker here");
    app_->scripted_dialogs().answer_pick(std::vector<fs::path>{dir_ / "broken"});
    auto broken = harness_->call("python_add", Json{{"title", "t"}});
    auto b = python_add(broken);
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error(), "it is not a working Python 3");
    EXPECT_FALSE(fs::exists(dir_ / "app" / "config" / "python.json"));  // nothing saved

    // No dialog answer is scripted here either, yet the reply is an error and not null: the
    // missing title is reported before a cancelled dialog could end the call.
    auto missing = harness_->call("python_add", Json::object());
    auto m = python_add(missing);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error(), "invalid args `title` for command `python_add`: command python_add missing required key title");
}

TEST_F(PythonCommands, RemoveForgetsEveryEqualEntry) {
    auto first = harness_->call("python_remove", Json{{"path", "/a/bin/python3"}});
    EXPECT_TRUE(reply(python_remove(first)).is_null());
    EXPECT_EQ(file_text(), "{\n  \"added\": []\n}");  // created even though nothing was removed

    // The first and third entries differ only in a doubled slash and count as the same path, so
    // one call removes both and keeps /b.
    ASSERT_TRUE(python::save_python_settings(*app_, {"/a/bin/python3", "/b/bin/python3", "/a//bin/python3"}));
    auto call = harness_->call("python_remove", Json{{"path", "/a/bin/python3"}});
    EXPECT_TRUE(reply(python_remove(call)).is_null());
    EXPECT_EQ(python::load_python_settings(*app_), std::vector<std::string>{"/b/bin/python3"});

    write_text(dir_ / "a-file", "x");
    AppDirs dirs = app_->dirs();
    // A regular file where a folder is needed makes the save fail, and the command must pass that
    // error on and not reply null.
    dirs.config = dir_ / "a-file" / "config";
    app_->set_dirs(dirs);
    auto blocked = harness_->call("python_remove", Json{{"path", "/b/bin/python3"}});
    auto r = python_remove(blocked);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Not a directory (os error 20)");
}

}  // namespace
}  // namespace quill::commands
