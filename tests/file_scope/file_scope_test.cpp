// One-run grants, the session grants file, the scope tests and the keys.
#include "core/utf8.hpp"
#include "file_scope/file_scope.hpp"

#include <gtest/gtest.h>

#include "core/strict_json.hpp"
#include "file_scope/scope_keys.hpp"
#include "scoped_app.hpp"
#include "shell/scope/glob.hpp"

namespace quill::file_scope {
namespace {
namespace fs = std::filesystem;
using testing::LogCapture;
using testing::ScopedApp;
using testing::slurp;
using testing::TempHome;
using K = GrantTarget::Kind;

// Gives each test its own home folder and an app whose folders lie beside it. The tests look at
// grants from two sides: what the running scope allows, and what the session grants file lists.
class Grants : public ::testing::Test {
protected:
    Grants() : app(t.root() / "app") {}
    // Reads the file afresh on every call, so it shows what was written and not what the app holds
    // in memory. A missing file reads as an empty list.
    std::vector<std::string> noted() { return read_session_grants(grants_file()); }
    fs::path grants_file() { return app.dirs().local_data / "session-grants.json"; }
    // Must be declared before app: members are initialized in this order and app takes its path
    // from t.root(). They are destroyed in reverse, so app goes first.
    TempHome t;
    ScopedApp app;
};

TEST_F(Grants, ClassifiesFilesAndFoldersAndDropsTheRest) {
    const auto file = TempHome::write(t.home() / "a.txt");
    const auto dir = t.home() / "Folder";
    fs::create_directories(dir);
    fs::create_symlink(file, t.home() / "link");
    // The result keeps the order of the input. A link is classified by what it points to but keeps
    // its own path. A missing path and a device are dropped without an error.
    const auto got = classify_grant_paths({t.home() / "missing", dir, "/dev/null", t.home() / "link", file});
    EXPECT_EQ(got, (std::vector<GrantTarget>{{K::directory, dir}, {K::file, t.home() / "link"}, {K::file, file}}));
}

TEST_F(Grants, DroppedFolderGrantsItsDirectEntriesForThisRun) {
    const auto dir = t.home() / "Drop";
    TempHome::write(dir / "a.fountain");
    TempHome::write(dir / "sub" / "b.fountain");
    // The file inside sub is not granted, because a dropped folder opens just its own level.
    const std::vector<fs::path> dropped{dir};
    grant_dropped_files(app, dropped);
    EXPECT_TRUE(is_granted_to_page(app, (dir / "a.fountain").string()));
    EXPECT_FALSE(is_granted_to_page(app, (dir / "sub" / "b.fountain").string()));
    // Compares the raw bytes of the file. The folder itself is noted, not the entries it gave
    // access to, and its path goes through the same JSON quoting as the expected text.
    EXPECT_EQ(slurp(grants_file()), "[" + json::Json(dir.string()).dump() + "]");
}

TEST_F(Grants, TheListenerTakesOnlyDrops) {
    const auto dir = t.home() / "Drop";
    TempHome::write(dir / "a.fountain");
    // Registered as a listener and fed through report_window_event, so the test covers the path
    // from a window event to the grant.
    app.on_window_event([](shell::AppHandle& a, const shell::WindowEvent& e) { grant_dropped_files(a, e); });
    using Kind = shell::WindowEvent::Kind;
    // These events carry the same window and a real folder, so the kind is the one thing that can
    // make the listener ignore them.
    for (Kind other : {Kind::close_requested, Kind::destroyed, Kind::focused, Kind::unfocused})
        app.report_window_event(shell::WindowEvent{other, "main", {dir}});
    EXPECT_TRUE(app.scope().snapshot().allowed.empty());
    EXPECT_FALSE(fs::exists(grants_file()));
    app.report_window_event(shell::WindowEvent{Kind::drag_drop, "splashscreen", {dir}});
    EXPECT_TRUE(is_granted_to_page(app, (dir / "a.fountain").string()));  // a drop on any window
    EXPECT_EQ(noted(), std::vector<std::string>{dir.string()});
}

TEST_F(Grants, MissingPathsAndDevicesGrantAndNoteNothing) {
    // Both paths are dropped by classification, so nothing reaches the scope, and no file is
    // created just to hold an empty list.
    const std::vector<fs::path> dropped{t.home() / "gone.txt", "/dev/null"};
    grant_dropped_files(app, dropped);
    EXPECT_TRUE(app.scope().snapshot().allowed.empty());
    EXPECT_FALSE(fs::exists(grants_file()));
}

TEST_F(Grants, AnAlreadyAllowedFileIsGrantedAgainButNotNoted) {
    const auto picked = TempHome::write(t.home() / "picked.txt");
    const auto dropped_file = TempHome::write(t.home() / "dropped.txt");
    // Allowed directly in the scope, without a note. The later grant finds the path already
    // allowed and therefore leaves it out of the file, whereas the dropped file is new and is
    // noted.
    app.scope().allow_file(picked);  // a dialog pick
    grant_paths_for_session(app, app.fs_scope(), {{K::file, picked}, {K::file, dropped_file}});
    EXPECT_EQ(noted(), std::vector<std::string>{dropped_file.string()});
    EXPECT_TRUE(is_granted_to_page(app, picked.string()));
}

TEST_F(Grants, ALinkIsNotedAsGivenAndCanonicalAPlainPathOnce) {
    const auto real = TempHome::write(t.home() / "real.txt");
    fs::create_symlink(real, t.home() / "alias.txt");
    const auto plain = TempHome::write(t.home() / "plain.txt");
    // The "." and the trailing slash are cleaned away before noting. The link gives two notes, its
    // own path and then its target; for the plain file both forms are equal, so it is noted once.
    grant_paths_for_session(app, app.fs_scope(),
                            {{K::file, t.home() / "." / "alias.txt"}, {K::file, t.home() / "plain.txt/"}});
    EXPECT_EQ(noted(), (std::vector<std::string>{(t.home() / "alias.txt").string(), real.string(), plain.string()}));
}

TEST_F(Grants, GrantingAgainMovesAPathToTheEndAndTheOldestFallOffAt2000) {
    // These paths need not exist: grant_paths_for_session takes the kind from the caller and notes
    // them as given.
    grant_paths_for_session(app, app.fs_scope(), {{K::file, "/n/a"}, {K::file, "/n/b"}, {K::file, "/n/c"}});
    // A new app is needed because the first one already allows /n/a and would not note it again.
    // The file is shared, so the second grant finds the three old entries and moves /n/a to the
    // end.
    ScopedApp fresh(t.root() / "app");  // same folders, a scope that allows nothing yet
    grant_paths_for_session(fresh, fresh.fs_scope(), {{K::file, "/n/a"}});
    EXPECT_EQ(noted(), (std::vector<std::string>{"/n/b", "/n/c", "/n/a"}));

    std::vector<GrantTarget> many;
    // The file holds 3 entries before this grant. Adding 2000 makes 2003, so the three oldest fall
    // off and /m/0 comes first.
    for (int i = 0; i < 2000; ++i) many.push_back({K::file, "/m/" + std::to_string(i)});
    ScopedApp third(t.root() / "app");
    grant_paths_for_session(third, third.fs_scope(), many);
    auto list = noted();
    ASSERT_EQ(list.size(), 2000u);
    EXPECT_EQ(list.front(), "/m/0");
    // One more at the full size pushes out exactly one: /m/0 goes and /m/1 becomes the front.
    grant_paths_for_session(third, third.fs_scope(), {{K::file, "/m/new"}});
    list = noted();
    ASSERT_EQ(list.size(), 2000u);
    EXPECT_EQ(list.front(), "/m/1");
    EXPECT_EQ(list.back(), "/m/new");
}

TEST_F(Grants, ANoteThatCannotBeWrittenIsLoggedAndTheGrantStillMade) {
    fs::create_directories(app.dirs().local_data.parent_path());
    // With a plain file in place of the local data folder, session-grants.json cannot be created
    // below it. The parent is made first so that this file itself can be written.
    TempHome::write(app.dirs().local_data, "a file where the folder should be");
    const auto file = TempHome::write(t.home() / "x.txt");
    // Must exist before the grant, as the warning is logged during that call.
    LogCapture log;
    grant_paths_for_session(app, app.fs_scope(), {{K::file, file}});
    EXPECT_TRUE(is_granted_to_page(app, file.string()));
    const auto w = log.warnings();
    ASSERT_EQ(w.size(), 1u);
    // Only the start is compared, because the rest of the message gives the cause, which varies
    // with the system.
    EXPECT_TRUE(w[0].starts_with("quill_mark_lib::file_scope: could not note the files granted for this run: ")) << w[0];
}

TEST_F(Grants, ReadsOnlyAnArrayOfStrings) {
    const auto f = app.dirs().local_data / "g.json";
    // Reading is all or nothing: in ["/a",3] the good first entry is discarded along with the
    // number. Broken JSON and an empty file also give an empty list and no error.
    const std::pair<const char*, std::vector<std::string>> rows[] = {
        {R"(["/a","/b"])", {"/a", "/b"}},
        {R"({"a":"/a"})", {}},
        {R"(["/a",3])", {}},
        {R"(["/a")", {}},
        {"", {}},
        {"[]", {}},
    };
    for (const auto& [text, expected] : rows) {
        TempHome::write(f, text);
        EXPECT_EQ(read_session_grants(f), expected) << text;
    }
    EXPECT_TRUE(read_session_grants(app.dirs().local_data / "none.json").empty());
}

TEST_F(Grants, OpenedFileUrlsAreGrantedLikeDroppedFiles) {
    const auto spaced = TempHome::write(t.home() / "My Script.fountain");
    const auto other = TempHome::write(t.home() / "b.txt");
    // Two of the five are taken: the one with an empty host, whose %20 becomes a space, and the
    // one for localhost. A web address, a file on another host and text that is no URL are skipped
    // without stopping the rest.
    grant_opened_files(app, {"file://" + t.home().string() + "/My%20Script.fountain", "https://example.com/b.txt",
                             "file://server" + other.string(), "file://localhost" + other.string(), "not a url"});
    EXPECT_TRUE(is_granted_to_page(app, spaced.string()));
    EXPECT_TRUE(is_granted_to_page(app, other.string()));
    EXPECT_EQ(noted(), (std::vector<std::string>{spaced.string(), other.string()}));
}

TEST(FileUrls, DecodeToLocalPaths) {
    // The scheme is matched without regard to case, and a query or fragment is cut off. Broken
    // escapes refuse the whole URL, as does %00, since a NUL would end the path early in system
    // calls. "file:a" has no absolute path and gives nothing.
    const std::pair<const char*, std::optional<fs::path>> rows[] = {
        {"file:///a/b%20c.txt", "/a/b c.txt"},
        {"FILE:///a", "/a"},
        {"file://localhost/a", "/a"},
        {"file:/a", "/a"},
        {"file:///a?x#y", "/a"},
        {"file://host/a", std::nullopt},
        {"file:///a%2", std::nullopt},
        {"file:///a%zz", std::nullopt},
        {"file:///a%00b", std::nullopt},
        {"file:a", std::nullopt},
        {"http://x/a", std::nullopt},
    };
    for (const auto& [url, path] : rows) EXPECT_EQ(file_url_to_path(url), path) << url;
}

TEST_F(Grants, AForbiddenPatternBeatsAWiderGrant) {
    const auto python = TempHome::write(app.dirs().config / "python.json");
    const auto other = TempHome::write(app.dirs().config / "other.json");
    // Allows the folder with everything below it, so python.json is covered by the grant and only
    // the forbid on the next line can keep it out.
    app.scope().allow_directory(app.dirs().config, true);
    app.scope().forbid_file(python);
    EXPECT_FALSE(is_granted_to_page(app, python.string()));
    EXPECT_TRUE(is_off_limits_to_page(app, python.string()));
    EXPECT_TRUE(is_granted_to_page(app, other.string()));
    // Being granted and being off limits are asked separately; without a forbidding pattern the
    // file is granted and not off limits. A relative path is off limits whatever the patterns say.
    EXPECT_FALSE(is_off_limits_to_page(app, other.string()));
    EXPECT_TRUE(is_off_limits_to_page(app, "relative/path"));
}

TEST(GrantTargets, PrintTheirDebugForm) {
    // The input is an ordinary literal and the expected text a raw one, so the backslashes on the
    // right are characters of the output: quotes and backslashes come out escaped, and so does the
    // newline in the next check.
    EXPECT_EQ(debug_form({K::file, "/a/b \"c\"\\d"}), R"(File("/a/b \"c\"\\d"))");
    EXPECT_EQ(debug_form({K::directory, "/r\nt"}), R"(Directory("/r\nt"))");
    EXPECT_EQ(decode_utf8_lossy("a\xff" "b"), "a\xEF\xBF\xBD" "b");
}

// ----- the saved scope file ----------------------------------------------------

std::string u64(std::uint64_t v) {
    // Writes the low byte first by shifting, so the bytes are the same on every machine: u64(2) is
    // a 2 followed by seven zero bytes.
    std::string s;
    for (int i = 0; i < 8; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
    return s;
}

TEST(ParsePersistedScope, RefusesEveryMalformedShape) {
    const std::string empty_lists = u64(0) + u64(0);
    // Shows the layout: a count, then each entry as a length and its bytes, first for the allowed
    // list and then in the same way for the forbidden one. Here that is 8 + 8 + 2 and 8 + 8 + 3,
    // 37 bytes in all.
    const std::string one = u64(1) + u64(2) + "/a" + u64(1) + u64(3) + "/b*";
    // Counts and lengths are checked against the bytes that remain before they are used. Each
    // entry needs at least 8 bytes for its length, so three need 24 and cannot fit in 16. The
    // bytes must be used up exactly: one too many is refused like one too few.
    const std::pair<std::string, bool> rows[] = {
        {std::string(16, '\0'), true},
        {one, true},
        {std::string(17, '\0'), false},                          // one trailing byte
        {std::string(15, '\0'), false},                          // short second count
        {"", false},
        {std::string(7, '\0'), false},
        {u64(3) + std::string(16, '\0'), false},                 // three entries cannot fit in 16 bytes
        {u64(~0ull) + u64(0), false},                            // huge count, refused before allocating
        {u64(1) + u64(~0ull) + "x" + u64(0), false},             // length overflows
        {u64(1) + u64(5) + "/a" + u64(0), false},                // length past the end
        {u64(1) + u64(2) + "\xc3\x28" + u64(0), false},          // invalid UTF-8
        {u64(1) + u64(3) + "\xed\xa0\x80" + u64(0), false},      // a surrogate
        {u64(1) + u64(2) + "\xc3\xa9" + u64(0), true},           // é
        {one.substr(0, one.size() - 1), false},                  // truncated inside an entry
        {one + "x", false},
        {empty_lists + empty_lists, false},
    };
    // Prints the size on failure, as the bytes themselves are binary.
    for (const auto& [bytes, ok] : rows) EXPECT_EQ(parse_persisted_scope(bytes).has_value(), ok) << bytes.size();
    auto parsed = parse_persisted_scope(one);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->allowed, std::vector<std::string>{"/a"});
    EXPECT_EQ(parsed->forbidden, std::vector<std::string>{"/b*"});
}

TEST(ParsePersistedScope, TakesAnOversizedButWellFormedFile) {
    shell::scope::PatternLists lists;
    // The size alone must not cause a refusal, so the checks on counts have to compare with the
    // data and not with a fixed maximum.
    for (int i = 0; i < 20000; ++i) lists.allowed.push_back("/very/long/path/number/" + std::to_string(i) + "/**");
    const auto bytes = shell::scope::encode_persisted_scope(lists);
    EXPECT_EQ(parse_persisted_scope(bytes), lists);
    // The text ends with the 8-byte count of the empty forbidden list. Cutting 3 bytes leaves 5 of
    // it, and the 20000 good entries before it do not save the parse.
    EXPECT_FALSE(parse_persisted_scope(bytes.substr(0, bytes.size() - 3)));
}

// ----- keys --------------------------------------------------------------------

TEST(ScopeKeys, NormalizeAsDescribed) {
    struct Row {
        const char* in;
        // Passed as arguments, so the handling of backslashes and case can be tested on any
        // platform.
        bool backslashes, lower;
        const char* out;
    };
    const Row rows[] = {
        {"/a/[?]b//c/.", false, false, "/a/?b/c"},
        {"a/b/", false, false, "a/b"},
        {"", false, false, ""},
        {"/", false, false, "/"},
        {"//a/./b//", false, false, "/a/b"},
        {"/a/../b", false, false, "/a/../b"},
        {"/x/[*]/[[]/[]]", false, false, "/x/*/[/]"},
        {"/x/[a]", false, false, "/x/[a]"},
        {"\\\\?\\C:\\Users\\ann", false, false, "C:\\Users\\ann"},
        {"\\\\?\\UNC\\server\\share", false, false, "\\\\?\\UNC\\server\\share"},
        {"\\\\?\\C:\\Users\\ann", true, false, "C:/Users/ann"},
        {"/Home/ÄNN/É", false, true, "/home/änn/é"},
        {"/Home/ÄNN", false, false, "/Home/ÄNN"},
    };
    for (const auto& r : rows) EXPECT_EQ(normalize_scope_path(r.in, r.backslashes, r.lower), r.out) << r.in;
}

TEST(ScopeKeys, WithinNameAndParent) {
    EXPECT_TRUE(scope_key_within("/home/ann/x", "/home/ann"));
    EXPECT_TRUE(scope_key_within("/home/ann", "/home/ann"));
    // A shared prefix is not enough: the match has to end at a separator, or anna would count as
    // inside ann. The root needs care of its own, since its key already ends in one.
    EXPECT_FALSE(scope_key_within("/home/anna", "/home/ann"));
    EXPECT_TRUE(scope_key_within("/anything", "/"));
    EXPECT_FALSE(scope_key_within("/home", "/home/ann"));
    EXPECT_EQ(scope_key_name("/a/b/**"), "**");
    EXPECT_EQ(scope_key_name("plain"), "plain");
    EXPECT_EQ(scope_key_parent("/a/b/**"), "/a/b");
    // The parent of a top-level entry is the root and not an empty key, while a key without a
    // separator has no parent at all.
    EXPECT_EQ(scope_key_parent("/a"), "/");
    EXPECT_EQ(scope_key_parent("plain"), std::nullopt);
}

TEST_F(Grants, OffLimitsFoldersGuardHomeAndTheSecretsBelowIt) {
    const auto H = t.home().string();
    fs::create_directories(t.home() / "Documents" / "Scripts");
    // The link is made before its target exists, which is allowed. The folder has to be there by
    // the time the link is resolved further down.
    fs::create_symlink(t.home() / ".ssh", t.home() / "ssh-link");
    fs::create_directories(t.home() / ".ssh");
    const auto off = off_limits_folders(app);
    // Folders above home are off limits because granting them would take in home itself. Below
    // home the rule is finer: Library as a whole and its Preferences are refused, yet a folder
    // inside Library/Fonts is not. Some rows name folders that were never created, so the answer
    // comes from comparing keys and not from the disk.
    const std::pair<std::string, bool> rows[] = {
        {H, true},
        {"/", true},
        {t.root().string(), true},  // above the home folder
        {H + "/.ssh/keys", true},
        {H + "/.local/share/anything", true},
        {H + "/.config/app", true},
        {H + "/Documents/Scripts", false},
        {H + "/Library/Preferences", true},
        {H + "/Library/Fonts/x", false},
        {H + "/Library", true},
        {app.dirs().cache.string() + "/x", true},
        {app.dirs().data.string(), true},
    };
    for (const auto& [key, expected] : rows) EXPECT_EQ(is_off_limits_folder(off, key), expected) << key;
    // Keys of the canonical forms are in the list too.
    const auto keys = normalize_scope_paths({}, {t.home() / "ssh-link"});
    // One link yields two keys, its own first and then the one it resolves to, so a folder reached
    // through a link is matched under either name.
    EXPECT_EQ(keys, (std::vector<std::string>{H + "/ssh-link", H + "/.ssh"}));
}

}  // namespace
}  // namespace quill::file_scope
