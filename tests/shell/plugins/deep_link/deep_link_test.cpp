// Deep links: the desktop entry (read back by GLib's own desktop-entry
// parser), the links among a launch's arguments, and the registration with
// the real xdg-mime and update-desktop-database under a temporary home.
#include <gio/gdesktopappinfo.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "scoped_app.hpp"
#include "shell/plugins/deep_link.hpp"
#include "shell/plugins/desktop_handler.hpp"

namespace shell::plugins {
namespace {
namespace fs = std::filesystem;
using quill::testing::slurp;
using quill::testing::TempHome;

// Follows a deep link through its stages: writing a desktop entry for a program and its schemes,
// registering it with the desktop, and picking links out of launch arguments. The fixture points
// each handler at one fixed entry file below a temporary home, so a test can register through the
// handler and then read that same file back. Registration is cumulative across calls on that file,
// which is why the order of steps matters in the registration test. The tests of run_program,
// deep_links and desktop_schemes need no fixture, as they work on their arguments alone.
class DesktopEntry : public ::testing::Test {
protected:
    DesktopHandler handler(const fs::path& program) const {
        return {t.home() / ".local" / "share" / "applications", "quill-test-handler.desktop", "Quillmark", program};
    }
    fs::path entry() const { return t.home() / ".local" / "share" / "applications" / "quill-test-handler.desktop"; }
    TempHome t;
};

TEST_F(DesktopEntry, TheExecLineReadsBackAsTheProgramWhateverItsName) {
    // Each name holds a character that is special in quoted Exec text or to a shell, apart from
    // the first. It is used as a folder name, so the program file is called quillmark throughout.
    for (const std::string name : {"plain", "with space", "quote\"d", "dollar$HOME", "back\\slash", "tick`s"}) {
        const fs::path program = t.root() / name / "quillmark";
        // GLib gives no app info for an entry whose program it cannot find as an executable, so
        // the file must exist and get mode 0755 before the entry is loaded.
        TempHome::write(program, "#!/bin/sh\n");
        ::chmod(program.c_str(), 0755);
        ASSERT_TRUE(register_schemes(handler(program), {"quillmark"})) << name;
        GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(entry().c_str());
        ASSERT_NE(info, nullptr) << name << "\n" << slurp(entry());
        // The key file's string escapes first, then the Exec quoting rules.
        gchar* exec = g_desktop_app_info_get_string(info, "Exec");
        gchar** argv = nullptr;
        ASSERT_TRUE(g_shell_parse_argv(exec, nullptr, &argv, nullptr)) << exec;
        // Two arguments mean the quoting held: an unquoted path with "with space" in it would
        // split and give three.
        ASSERT_EQ(g_strv_length(argv), 2u) << exec;
        EXPECT_EQ(std::string(argv[0]), program.string()) << name;
        EXPECT_STREQ(argv[1], "%u");
        g_strfreev(argv);
        g_free(exec);
        EXPECT_TRUE(g_desktop_app_info_get_nodisplay(info));
        const char* const* types = g_app_info_get_supported_types(G_APP_INFO(info));
        ASSERT_TRUE(types && types[0]);
        EXPECT_STREQ(types[0], "x-scheme-handler/quillmark");
        // The list of types belongs to info, so info is released only after the last look at it.
        g_object_unref(info);
    }
}

TEST_F(DesktopEntry, TextOfTheEntry) {
    // A percent sign starts a field code in Exec, so the one in the path is doubled, 100% becoming
    // 100%%, while the %u for the link stays single.
    auto text = desktop_entry_text(handler("/opt/Quill 100%/quillmark"), {"quillmark", "quillmark-dev"});
    ASSERT_TRUE(text);
    EXPECT_EQ(*text,
              "[Desktop Entry]\nType=Application\nName=Quillmark\nExec=\"/opt/Quill 100%%/quillmark\" %u\n"
              "Terminal=false\nNoDisplay=true\nMimeType=x-scheme-handler/quillmark;x-scheme-handler/quillmark-dev;\n");
}

TEST_F(DesktopEntry, RefusesWhatCannotGoIntoAnEntry) {
    struct Case {
        std::string program;
        std::vector<std::string> schemes;
        std::string error;
    };
    // A line break would end the Exec line early, and a semicolon separates the entries of
    // MimeType. The byte \xff is not valid UTF-8, and a URL scheme has to begin with a letter.
    for (const auto& c : std::vector<Case>{
             {"/opt/quill\nmark", {"quillmark"}, "the program path /opt/quill\nmark cannot go into a desktop entry"},
             {"relative/quillmark", {"quillmark"}, "the program path relative/quillmark cannot go into a desktop entry"},
             {std::string("/opt/\xff"), {"quillmark"}, "the program path /opt/\xff cannot go into a desktop entry"},
             {"/opt/quillmark", {"quill;mark"}, "'quill;mark' is not a URL scheme"},
             {"/opt/quillmark", {"1quill"}, "'1quill' is not a URL scheme"},
             {"/opt/quillmark", {""}, "'' is not a URL scheme"},
         }) {
        auto text = desktop_entry_text(handler(c.program), c.schemes);
        ASSERT_FALSE(text) << c.program;
        EXPECT_EQ(text.error(), c.error);
    }
}

TEST_F(DesktopEntry, RegistersWithTheDesktopAndUnregisters) {
    const auto h = handler("/usr/bin/true");
    ASSERT_TRUE(register_schemes(h, {"quillmark"}));
    EXPECT_EQ(*run_program({"xdg-mime", "query", "default", "x-scheme-handler/quillmark"}),
              "quill-test-handler.desktop\n");
    // mimeinfo.cache is what update-desktop-database writes, so finding the pair there shows that
    // the tool ran on this folder after the entry was in place.
    EXPECT_NE(slurp(h.applications_dir / "mimeinfo.cache").find("x-scheme-handler/quillmark=quill-test-handler.desktop;"),
              std::string::npos);
    EXPECT_EQ(scheme_registered(h, "quillmark"), true);
    EXPECT_EQ(scheme_registered(h, "quillmark-dev"), false);

    // Registering another scheme adds to those already in the entry instead of replacing them.
    ASSERT_TRUE(register_schemes(h, {"quillmark-dev"}));
    EXPECT_EQ(registered_schemes(h), (std::vector<std::string>{"quillmark", "quillmark-dev"}));
    ASSERT_TRUE(register_schemes(h, {"quillmark"}));  // listed once
    EXPECT_EQ(registered_schemes(h), (std::vector<std::string>{"quillmark", "quillmark-dev"}));

    // Removing one scheme keeps the entry for the other; removing the last deletes the file.
    ASSERT_TRUE(unregister_scheme(h, "quillmark"));
    EXPECT_EQ(registered_schemes(h), std::vector<std::string>{"quillmark-dev"});
    EXPECT_EQ(scheme_registered(h, "quillmark"), false);
    ASSERT_TRUE(unregister_scheme(h, "quillmark-dev"));
    EXPECT_FALSE(fs::exists(entry()));
}

TEST(RunProgram, ReportsWhatWentWrong) {
    // printf repeats its format for each further argument, so two bars mean that "a b" arrived as
    // one argument.
    EXPECT_EQ(*run_program({"printf", "%s|", "a b", "$HOME"}), "a b|$HOME|");  // argv, no shell
    // A program that cannot be started and one that exits with a failure give different messages,
    // "could not run" and "failed".
    auto missing = run_program({"no-such-program-quill"});
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().starts_with("no-such-program-quill could not run: ")) << missing.error();
    auto failed = run_program({"false"});
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().starts_with("false failed: ")) << failed.error();
}

TEST(DeepLinks, OnlyTheApplicationsSchemesInOrder) {
    const std::vector<std::string> schemes{"quillmark"};
    // The scheme is compared whole and without regard to case, so QuillMark matches and quillmark2
    // does not. Links come back as written, in order, with duplicates kept; a bare "quillmark:" is
    // enough, but a space rules a link out.
    EXPECT_EQ(deep_links({"quillmark://open/1", "notes.fountain", "QuillMark://up", "https://quillmark.app/",
                          "quillmark:", "quillmark://bad url", "quillmark2://x", ":quillmark", "quillmark://open/1"},
                         schemes),
              (std::vector<std::string>{"quillmark://open/1", "QuillMark://up", "quillmark:", "quillmark://open/1"}));
    EXPECT_TRUE(deep_links({"quillmark://x"}, {}).empty());
}

// The page reads a link with the URL parser of a browser: an argument it
// would refuse, or bytes that are not text, never reach it as a link.
TEST(DeepLinks, OnlyLinksThePageCanRead) {
    const std::vector<std::string> schemes{"quillmark"};
    // The first two have brackets in the host that enclose no IPv6 address, the third a percent
    // sign without two hex digits, the last a byte that is not UTF-8.
    for (const char* unreadable : {"quillmark://.[auth/laal]tacteu/x", "quillmark://[x]/", "quillmark://a%/b",
                                   "quillmark://open/\xff"}) {
        SCOPED_TRACE(unreadable);
        EXPECT_TRUE(deep_links({unreadable}, schemes).empty());
    }
    // Percent escapes are checked but not decoded: %C3%A9 comes back unchanged.
    EXPECT_EQ(deep_links({"quillmark://open/%C3%A9?x=1#y"}, schemes),
              std::vector<std::string>{"quillmark://open/%C3%A9?x=1#y"});
}

TEST(DeepLinks, SchemesOfTheSettings) {
    EXPECT_EQ(desktop_schemes(Json::parse(R"({"desktop":{"schemes":["quillmark","b"]},"mobile":[]})")),
              (std::vector<std::string>{"quillmark", "b"}));
    // A single string counts as a list of one. Settings that are null, or whose "desktop" is not
    // an object, give no schemes rather than an error.
    EXPECT_EQ(desktop_schemes(Json::parse(R"({"desktop":{"schemes":"one"}})")), std::vector<std::string>{"one"});
    EXPECT_TRUE(desktop_schemes(Json(nullptr)).empty());
    EXPECT_TRUE(desktop_schemes(Json::parse(R"({"desktop":[]})")).empty());
}

}  // namespace
}  // namespace shell::plugins
