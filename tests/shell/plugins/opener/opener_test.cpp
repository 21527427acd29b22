// The opener and shell plugins behind the real permission tables, starting
// real programs: "xdg-open" on PATH and a desktop entry GIO finds are both a
// recording program of the test's, so what reaches the desktop's handler is
// read back argument by argument. The file manager is a fake FileManager1
// service on a private session bus.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "child_run.hpp"
#include "desktop_bus.hpp"
#include "scoped_app.hpp"
#include "shell/acl/table_acl.hpp"
#include "shell/plugins/default_handler.hpp"
#include "shell/plugins/file_manager.hpp"
#include "shell/plugins/opener_plugin.hpp"
#include "shell/plugins/plugin_router.hpp"
#include "temp_folder.hpp"

namespace shell::plugins {
namespace {
namespace fs = std::filesystem;
using quill::testing::eventually;

// One program start as the recorder saw it.
struct Start {
    std::string argv0;
    std::vector<std::string> args;
};

// The desktop of the test, made once per process before GLib reads the
// variables: no system folders, one web browser (the recorder under the
// name "test-browser", the default for http and https), "xdg-open" on PATH
// (the recorder again) for everything else.
class Desktop {
public:
    static Desktop& get() {
        static Desktop desktop;
        return desktop;
    }
    fs::path root() const { return root_; }
    fs::path record() const { return root_ / "record"; }

    std::vector<Start> starts() const {
        std::vector<Start> out;
        std::ifstream in(record());
        std::string line;
        while (std::getline(in, line)) {
            Start s{line, {}};
            std::string exe, cwd;
            std::getline(in, exe);
            std::getline(in, cwd);
            while (std::getline(in, line) && !line.empty()) s.args.push_back(line);
            out.push_back(std::move(s));
        }
        return out;
    }
    // Waits until `n` starts were recorded, then a moment more for any
    // start that should not come.
    std::vector<Start> wait_for(std::size_t n) const {
        eventually([&] { return starts().size() >= n; });
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        return starts();
    }
    void forget() const { fs::remove(record()); }

private:
    Desktop() {
        for (const char* d : {"home", "data/applications", "config", "sysdata", "sysconfig", "bin", "cache"})
            fs::create_directories(root_ / d);
        fs::create_symlink(ARGV_RECORDER_PATH, root_ / "bin" / "xdg-open");
        fs::create_symlink(ARGV_RECORDER_PATH, root_ / "bin" / "test-browser");
        std::ofstream(root_ / "data/applications/quill-test-browser.desktop")
            << "[Desktop Entry]\nType=Application\nName=Test Browser\nExec=" << (root_ / "bin" / "test-browser").string()
            << " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n";
        std::ofstream(root_ / "config/mimeapps.list")
            << "[Default Applications]\nx-scheme-handler/http=quill-test-browser.desktop\n"
               "x-scheme-handler/https=quill-test-browser.desktop\n";
        const std::string path = (root_ / "bin").string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "");
        ::setenv("PATH", path.c_str(), 1);
        ::setenv("HOME", (root_ / "home").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
        ::setenv("XDG_CACHE_HOME", (root_ / "cache").c_str(), 1);
        ::setenv("XDG_DATA_DIRS", (root_ / "sysdata").c_str(), 1);
        ::setenv("XDG_CONFIG_DIRS", (root_ / "sysconfig").c_str(), 1);
        ::setenv("QUILL_RECORD_FILE", record().c_str(), 1);
        ::unsetenv("XDG_CURRENT_DESKTOP");
    }
    quill::testing::TempFolder folder_{"quill-opener"};
    const fs::path root_ = folder_.path();
};

bool ends_with(const std::string& text, std::string_view tail) { return text.ends_with(tail); }

class Opener : public ::testing::Test {
protected:
    Opener() : desktop(Desktop::get()), app(desktop.root() / "app") { desktop.forget(); }
    ~Opener() override { fs::remove_all(desktop.root() / "app"); }

    std::string call(std::string key, Json args, std::string window = "main") {
        const quill::IpcPayload payload{Json::parse(args.dump())};
        PluginCommands* const all[] = {&opener, &shell};
        const Headers headers;
        auto r = route_plugin_call(acl, all, RoutedCall{AclRequest{key, window, window, true}, payload, headers, app});
        if (!r) return "none";
        if (!*r) return "error:" + r->error();
        return "ok:" + std::get<Json>(**r).dump();
    }

    Desktop& desktop;
    quill::testing::ScopedApp app;
    acl::TableAcl acl;
    OpenerPlugin opener;
    ShellPlugin shell;
};

// What the page may open: the opener's list, and nothing that only looks
// like one of its entries.
TEST_F(Opener, OpenUrlFollowsItsScopeList) {
    struct Case {
        std::string url;
        bool allowed;
    };
    const std::vector<Case> cases = {
        {"https://quillmark.app/pricing", true},
        {"https://docs.google.com/document/d/1", true},
        {"https://example.com/anything?q=1", true},    // "https://*"
        {"https://example.com:8443/", false},          // "https://*" names no port: only the default one
        {"http://127.0.0.1:54321/auth/v1/callback", true},
        {"http://10.0.2.2:54321/auth/x", true},
        {"http://render.lan:8188/view", true},         // "http://*:8188"
        {"http://localhost:5173/", true},              // "http://localhost:*"
        {"http://127.0.0.1:9/", true},
        {"mailto:ann@example.com", true},
        {"tel:+441234567", true},
        {"sms:+441234567", true},
        {"http://example.com/", false},                // http only on the listed hosts and ports
        {"http://example.com:8189/", false},
        {"http://localhost.evil.example:5173/", false}, // looks like localhost
        {"http://127.0.0.1.evil.example/", false},
        {"http://10.0.2.2:54321/other", false},        // outside /auth/
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"smsto:+441234567", false},
        {"ftp://quillmark.app/", false},
        {"not a url", false},
    };
    std::size_t opened = 0;
    for (const auto& c : cases) {
        const std::string reply = call("plugin:opener|open_url", {{"url", c.url}});
        if (c.allowed) {
            EXPECT_EQ(reply, "ok:null") << c.url;
            ++opened;
        } else {
            EXPECT_EQ(reply, "error:Not allowed to open url " + c.url) << c.url;
        }
    }
    const auto starts = desktop.wait_for(opened);
    EXPECT_EQ(starts.size(), opened);
    // Web addresses went to the desktop's browser through GIO, the others to xdg-open.
    for (const auto& s : starts) {
        ASSERT_EQ(s.args.size(), 1u);
        const bool web = s.args[0].starts_with("http");
        EXPECT_TRUE(ends_with(s.argv0, web ? "test-browser" : "xdg-open")) << s.argv0 << " " << s.args[0];
    }
}

TEST_F(Opener, TheSplashWindowAndAChosenProgramAreRefused) {
    EXPECT_EQ(call("plugin:opener|open_url", {{"url", "https://quillmark.app/"}}, "splashscreen"),
              "error:Command plugin:opener|open_url not allowed by ACL");
    EXPECT_EQ(call("plugin:opener|open_url", {{"url", "https://quillmark.app/"}, {"with", "/bin/sh"}}),
              "error:opening with a chosen program is not supported: the desktop's default handler opens it");
    EXPECT_EQ(call("plugin:opener|open_path", {{"path", "/etc/passwd"}}),
              "error:Command plugin:opener|open_path not allowed by ACL");
    EXPECT_EQ(call("plugin:opener|open_url", Json::object()),
              "error:invalid args `url` for command `open_url`: command open_url missing required key url");
    EXPECT_TRUE(desktop.wait_for(0).empty());
}

// The address is one argument of the program and nothing in it runs.
TEST_F(Opener, AnAddressReachesTheHandlerUnchangedAsOneArgument) {
    const fs::path marker = desktop.root() / "app" / "ran";
    fs::create_directories(marker.parent_path());
    const std::string touch = "touch " + marker.string();
    const std::vector<std::string> addresses = {
        "mailto:ann@example.com?subject=\"quoted\" 'single'",
        "mailto:x;" + touch + ";",
        "mailto:$(" + touch + ")",
        "mailto:`" + touch + "`",
        "-mailto:--help",
        "--version",
    };
    for (const auto& a : addresses) {
        if (a.starts_with("-")) {
            // No scheme: refused before anything starts.
            EXPECT_FALSE(open_with_default_handler(a)) << a;
            continue;
        }
        EXPECT_TRUE(open_with_default_handler(a)) << a;
    }
    const auto starts = desktop.wait_for(4);
    ASSERT_EQ(starts.size(), 4u);
    std::vector<std::string> handed;
    for (const auto& s : starts) {
        EXPECT_TRUE(ends_with(s.argv0, "xdg-open"));
        ASSERT_EQ(s.args.size(), 1u);
        handed.push_back(s.args[0]);
    }
    std::vector<std::string> expected(addresses.begin(), addresses.begin() + 4);
    std::ranges::sort(handed);
    std::ranges::sort(expected);
    EXPECT_EQ(handed, expected);
    EXPECT_FALSE(fs::exists(marker));
}

// The same through the page's road: the web address reaches the browser as
// the scope read it, one argument, and starts nothing else.
TEST_F(Opener, APageAddressWithShellTextStartsNothingElse) {
    const fs::path marker = desktop.root() / "app" / "ran";
    fs::create_directories(marker.parent_path());
    // No space (a URL has none): $IFS stands in for it, as an attacker would write it.
    const std::string url = "https://docs.google.com/d/x';$(touch$IFS" + marker.string() + ");'|touch$IFS" +
                            marker.string() + "&";
    EXPECT_EQ(call("plugin:opener|open_url", {{"url", url}}), "ok:null");
    EXPECT_EQ(call("plugin:shell|open", {{"path", "mailto:a@b.c;$(touch " + marker.string() + ")"}}), "ok:null");
    const auto starts = desktop.wait_for(2);
    ASSERT_EQ(starts.size(), 2u);
    for (const auto& s : starts) {
        ASSERT_EQ(s.args.size(), 1u);
        if (ends_with(s.argv0, "test-browser")) EXPECT_EQ(s.args[0], url);
        else EXPECT_EQ(s.args[0], "mailto:a@b.c;$(touch " + marker.string() + ")");
    }
    EXPECT_FALSE(fs::exists(marker));
}

TEST_F(Opener, ShellOpensOnlyMailTelephoneAndWebAddresses) {
    struct Case {
        std::string path;
        std::string handed;  // empty: refused
    };
    const std::vector<Case> cases = {
        {"mailto:ann@example.com", "mailto:ann@example.com"},
        {"tel:+441234567", "tel:+441234567"},
        {"HTTPS://Example.COM/a/../b", "https://example.com/b"},  // as the standard reads it
        {"http://example.com:8080/x", "http://example.com:8080/x"},
        {"file:///etc/passwd", ""},
        {"/usr/bin/xterm", ""},
        {"sms:+44", ""},
        {"javascript:alert(1)", ""},
        {"-e", ""},
        {"https:", ""},
    };
    std::vector<std::string> expected;
    for (const auto& c : cases) {
        const std::string reply = call("plugin:shell|open", {{"path", c.path}});
        if (c.handed.empty()) {
            EXPECT_EQ(reply, "error:shell open only opens mailto:, tel:, http: and https: addresses: " + c.path);
        } else {
            EXPECT_EQ(reply, "ok:null") << c.path;
            expected.push_back(c.handed);
        }
    }
    const auto starts = desktop.wait_for(expected.size());
    std::vector<std::string> handed;
    for (const auto& s : starts) {
        ASSERT_EQ(s.args.size(), 1u);
        handed.push_back(s.args[0]);
    }
    std::ranges::sort(handed);
    std::ranges::sort(expected);
    EXPECT_EQ(handed, expected);
}

TEST_F(Opener, RunningProgramsIsRefusedByTheTables) {
    for (const char* command : {"execute", "spawn", "kill", "stdin_write"}) {
        const std::string key = std::string("plugin:shell|") + command;
        EXPECT_EQ(call(key, {{"program", "sh"}, {"args", {"-c", "id"}}}), "error:Command " + key + " not allowed by ACL");
        // Had a grant let it through, the plugin refuses it all the same.
        const quill::IpcPayload payload{Json::object()};
        const Headers headers;
        const GrantedScopes none;
        auto r = shell.call(PluginCall{command, payload, headers, app, none, "main"});
        ASSERT_TRUE(r && !*r);
        EXPECT_EQ(r->error(), std::string(command) + " is not available: the shell plugin runs no programs for the page");
    }
    EXPECT_TRUE(desktop.wait_for(0).empty());
}

// Reveal: the file manager on the bus shows the file; without one the
// folder opens.
TEST_F(Opener, RevealShowsTheFileInTheFileManager) {
    quill::testing::PrivateBus bus;
    quill::testing::FakeDesktop fake(desktop.root() / "app" / "calls", {"file-manager"});
    ASSERT_TRUE(fake.ready());
    const fs::path file = desktop.root() / "app" / "Draft one.fountain";
    fs::create_directories(file.parent_path());
    std::ofstream(file) << "INT. HOUSE";
    EXPECT_EQ(call("plugin:opener|reveal_item_in_dir", {{"path", file.string()}}), "ok:null");
    const auto calls = fake.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0]["call"], "ShowItems");
    EXPECT_EQ(calls[0]["uris"], Json::array({"file://" + (desktop.root() / "app").string() + "/Draft%20one.fountain"}));
    EXPECT_TRUE(desktop.wait_for(0).empty());
}

TEST_F(Opener, RevealWithoutAFileManagerOpensTheFolder) {
    quill::testing::PrivateBus bus;  // nothing owns FileManager1 on it
    const fs::path file = desktop.root() / "app" / "scene.txt";
    fs::create_directories(file.parent_path());
    std::ofstream(file) << "x";
    EXPECT_EQ(call("plugin:opener|reveal_item_in_dir", {{"path", file.string()}}), "ok:null");
    const auto starts = desktop.wait_for(1);
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_TRUE(ends_with(starts[0].argv0, "xdg-open"));
    EXPECT_EQ(starts[0].args, std::vector<std::string>{"file://" + (desktop.root() / "app").string()});

    const std::string missing = (desktop.root() / "app" / "gone.txt").string();
    EXPECT_EQ(call("plugin:opener|reveal_item_in_dir", {{"path", missing}}), "error:path does not exist: " + missing);
    EXPECT_EQ(call("plugin:opener|reveal_item_in_dir", {{"path", "relative.txt"}}),
              "error:path does not exist: relative.txt");
}

}  // namespace
}  // namespace shell::plugins
