/*
 * Runs the interpreter search and its helpers over a made-up system root and home, then checks how
 * the list of added interpreters is saved and read back. The search tests share one tree of text
 * files and links, rebuilt for each test, so results depend on names, places and link targets. The
 * known-interpreter check joins the search result with the saved list. The working folder and the
 * overridden search roots belong to the whole process, so the tests that change them put them
 * back.
 */
#include "python/interpreter_search.hpp"

#include <gtest/gtest.h>

#include "headless_app.hpp"
#include "python/python_settings.hpp"
#include "python_fakes.hpp"

namespace quill::python {
namespace {
namespace fs = std::filesystem;
using testing::write_text;

class InterpreterSearch : public testing::ScratchFolder {
protected:
    void SetUp() override {
        // Must come first: it creates dir_ and makes it canonical, and both roots are built from
        // it.
        ScratchFolder::SetUp();
        root_ = dir_ / "root";
        home_ = dir_ / "home";
        // python3.12-config, python3. and python3.x are near misses that the expected list leaves
        // out: only digits may follow the dot.
        for (const char* f : {"usr/bin/python3", "usr/bin/python3.9", "usr/bin/python3.12-config", "usr/bin/python3.",
                              "usr/bin/python3.x", "usr/local/bin/python3.13", "opt/conda/bin/python3"})
            file(root_ / f);
        link("python3", root_ / "usr/bin/python3.12");  // a second name of one file
        fs::create_directories(root_ / "opt/anaconda3/bin");
        // The same file by way of a second folder. The expected list has only the opt/conda name,
        // so duplicates are found across folders too.
        link(root_ / "opt/conda/bin/python3", root_ / "opt/anaconda3/bin/python3");

        fs::create_directories(home_ / ".local/bin");
        link(dir_ / "nowhere", home_ / ".local/bin/python3");  // dangling
        for (const char* f : {".local/bin/python3.11", ".pyenv/versions/3.10.4/bin/python3",
                              ".pyenv/versions/3.8.0/bin/python3", ".local/share/uv/python/cpython-3.12-linux/bin/python3",
                              ".virtualenvs/proj/bin/python", ".virtualenvs/proj/pyvenv.cfg", "miniconda3/bin/python3",
                              "miniconda3/envs/a/bin/python", "miniconda3/envs/b/.venv/bin/python3",
                              ".conda/envs/x/bin/python3"})
            file(home_ / f);
        fs::create_directories(home_ / ".pyenv/versions/broken");
        fs::create_directories(home_ / "miniconda3/envs/c");
        // The environment's interpreter links to the system's python3.9 but
        // keeps an identity of its own.
        link(root_ / "usr/bin/python3.9", home_ / ".virtualenvs/proj/bin/python3");
    }

    static void file(const fs::path& p) { write_text(p, "fake"); }
    // The target is stored as given and need not exist, which is what makes the dangling link
    // possible.
    static void link(const fs::path& target, const fs::path& at) {
        fs::create_directories(at.parent_path());
        fs::create_symlink(target, at);
    }
    SearchRoots roots() const { return {root_, home_}; }

    fs::path root_, home_;
};

TEST_F(InterpreterSearch, FindsEveryPlaceInOrderWithoutDuplicates) {
    // The order counts: usr, then the home folders, then opt. Under .pyenv 3.10.4 comes before
    // 3.8.0, as in text order, where 1 sorts before 8. python3.12 is absent because it resolves to
    // python3, while python3.9 and the proj environment both stay although one links to the other.
    const std::vector<fs::path> expected = {
        root_ / "usr/bin/python3",
        root_ / "usr/bin/python3.9",
        root_ / "usr/local/bin/python3.13",
        home_ / ".local/bin/python3.11",
        home_ / ".pyenv/versions/3.10.4/bin/python3",
        home_ / ".pyenv/versions/3.8.0/bin/python3",
        home_ / ".local/share/uv/python/cpython-3.12-linux/bin/python3",
        home_ / ".virtualenvs/proj/bin/python3",
        home_ / "miniconda3/bin/python3",
        home_ / "miniconda3/envs/a/bin/python",
        home_ / "miniconda3/envs/b/.venv/bin/python3",
        home_ / ".conda/envs/x/bin/python3",
        root_ / "opt/conda/bin/python3",
    };
    EXPECT_EQ(search_interpreters(roots()), expected);
}

TEST_F(InterpreterSearch, AnEmptyHomeIsTheWorkingFolder) {
    const fs::path before = fs::current_path();
    fs::current_path(home_);
    auto found = search_interpreters({dir_ / "empty-root", ""});
    // Restored before the first assertion: a failing ASSERT leaves the test at once, and the
    // process would stay in a folder that TearDown deletes.
    fs::current_path(before);
    ASSERT_FALSE(found.empty());
    EXPECT_EQ(found.front(), fs::path(".local/bin/python3.11"));
}

TEST_F(InterpreterSearch, VenvPythonPrefersTheFolderThenDotVenvThenVenv) {
    struct Case {
        std::vector<const char*> files;
        const char* expected;  // relative to the chosen folder, "" for none
    };
    // The folder itself is tried first, then .venv, then venv. The place outranks the name: in the
    // fourth row .venv/bin/python beats venv/bin/python3. A python3 outside bin does not count.
    const std::vector<Case> cases = {
        {{"bin/python3", "bin/python", ".venv/bin/python3"}, "bin/python3"},
        {{"bin/python", ".venv/bin/python3"}, "bin/python"},
        {{".venv/bin/python3", "venv/bin/python3"}, ".venv/bin/python3"},
        {{".venv/bin/python", "venv/bin/python3"}, ".venv/bin/python"},
        {{"venv/bin/python"}, "venv/bin/python"},
        {{"python3", "lib/python3"}, ""},
    };
    int n = 0;
    for (const auto& c : cases) {
        const fs::path folder = dir_ / ("pick-" + std::to_string(n++));
        for (const char* f : c.files) file(folder / f);
        SCOPED_TRACE(folder.string());
        auto found = venv_python(folder);
        if (*c.expected) EXPECT_EQ(found, folder / c.expected);
        else EXPECT_FALSE(found);
    }
    fs::create_directories(dir_ / "dir-named-python/bin/python3");  // a folder is not an interpreter
    EXPECT_FALSE(venv_python(dir_ / "dir-named-python"));
}

TEST_F(InterpreterSearch, InterpreterKey) {
    // The key is the environment's folder. Following the link instead would give the system's
    // python3.9 and merge the two.
    EXPECT_EQ(interpreter_key(home_ / ".virtualenvs/proj/bin/python3"), home_ / ".virtualenvs/proj");
    EXPECT_EQ(interpreter_key(root_ / "usr/bin/python3.12"), root_ / "usr/bin/python3");
    EXPECT_EQ(interpreter_key(dir_ / "missing/bin/python3"), dir_ / "missing/bin/python3");
}

TEST_F(InterpreterSearch, SamePathComparesComponents) {
    EXPECT_TRUE(same_path("/a/b/c", "/a//b/./c/"));
    EXPECT_TRUE(same_path("./a", "./a"));
    EXPECT_FALSE(same_path("/a/b", "/a/b/c"));
    EXPECT_FALSE(same_path("/a/x/../b", "/a/b"));  // no resolving
    EXPECT_FALSE(same_path("a/b", "/a/b"));
}

TEST_F(InterpreterSearch, KnownInterpretersAreFoundOrAdded) {
    shell::testing::HeadlessApp app(dir_ / "app");
    EXPECT_TRUE(is_known_interpreter(app, root_ / "usr/bin/python3", roots()));
    EXPECT_TRUE(is_known_interpreter(app, root_.string() + "/usr//bin/./python3", roots()));
    EXPECT_TRUE(is_known_interpreter(app, home_ / ".virtualenvs/proj/bin/python3", roots()));
    // Dropped by the search as a second name of python3: not known...
    EXPECT_FALSE(is_known_interpreter(app, root_ / "usr/bin/python3.12", roots()));
    // The same environment, but the search lists its bin/python3, and the check goes by path and
    // not by key.
    EXPECT_FALSE(is_known_interpreter(app, home_ / ".virtualenvs/proj/bin/python", roots()));
    EXPECT_FALSE(is_known_interpreter(app, dir_ / "elsewhere/python3", roots()));
    // ...unless the user added it (an added path need not exist).
    ASSERT_TRUE(save_python_settings(app, {(root_ / "usr/bin/python3.12").string(), "/gone/bin/python3"}));
    EXPECT_TRUE(is_known_interpreter(app, root_ / "usr/bin/python3.12", roots()));
    EXPECT_TRUE(is_known_interpreter(app, "/gone/bin/python3", roots()));

    // Without a roots argument the process-wide override applies. Clearing it brings back the
    // default places, where the scratch path is not found.
    test_override_search_roots(roots());
    EXPECT_TRUE(is_known_interpreter(app, root_ / "usr/bin/python3.9"));
    test_override_search_roots(std::nullopt);
    EXPECT_FALSE(is_known_interpreter(app, root_ / "usr/bin/python3.9"));
}

class PythonSettings : public testing::ScratchFolder {};

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST_F(PythonSettings, DamagedOrMissingFilesLoadAsEmpty) {
    shell::testing::HeadlessApp app(dir_);
    EXPECT_TRUE(load_python_settings(app).empty());
    const fs::path file = dir_ / "config" / "python.json";
    // The texts cover broken syntax, a wrong type at the top, in the list or in an element, a
    // missing or doubled key, and text after the end. None may load in part: the doubled key gives
    // neither a nor b.
    for (const char* text : {"", "not json", "[]", R"({"added": "x"})", R"({"added": [1]})", R"({"other": []})",
                             R"({"added": ["a"], "added": ["b"]})", R"({"added": ["a"]} trailing)"}) {
        SCOPED_TRACE(text);
        write_text(file, text);
        EXPECT_TRUE(load_python_settings(app).empty());
    }
    write_text(file, R"({"added": ["/a", "/b"], "later": 1})");
    EXPECT_EQ(load_python_settings(app), (std::vector<std::string>{"/a", "/b"}));
}

TEST_F(PythonSettings, SavedWholeAndPrettyPrinted) {
    shell::testing::HeadlessApp app(dir_);
    ASSERT_TRUE(save_python_settings(app, {"/a/bin/python3", "/b/bin/python"}));
    const fs::path file = dir_ / "config" / "python.json";
    EXPECT_EQ(read_file(file), "{\n  \"added\": [\n    \"/a/bin/python3\",\n    \"/b/bin/python\"\n  ]\n}");
    ASSERT_TRUE(save_python_settings(app, {}));
    EXPECT_EQ(read_file(file), "{\n  \"added\": []\n}");
    // Replaced by rename: nothing else is left in the folder.
    std::vector<fs::path> entries;
    for (const auto& e : fs::directory_iterator(dir_ / "config")) entries.push_back(e.path().filename());
    EXPECT_EQ(entries, std::vector<fs::path>{"python.json"});
}

TEST_F(PythonSettings, SaveFailures) {
    shell::testing::HeadlessApp app(dir_);
    AppDirs dirs = app.dirs();
    // An empty config path means there is no folder: no settings path, a save that fails and a
    // load that gives an empty list.
    dirs.config.clear();
    app.set_dirs(dirs);
    EXPECT_FALSE(python_settings_path(app));
    auto none = save_python_settings(app, {"/x"});
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), "no config folder");
    EXPECT_TRUE(load_python_settings(app).empty());

    write_text(dir_ / "a-file", "x");
    // The parent is a regular file, so the folder cannot be created and the system's own error
    // text must come through.
    dirs.config = dir_ / "a-file" / "config";
    app.set_dirs(dirs);
    auto blocked = save_python_settings(app, {"/x"});
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error(), "Not a directory (os error 20)");
}

}  // namespace
}  // namespace quill::python
