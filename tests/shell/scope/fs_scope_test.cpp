// The page's run-time file-system scope, its saved file and the configured
// lists, on real folders under a temporary home.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>

#include "shell/acl/table_acl.hpp"
#include "shell/scope/configured_scope.hpp"
#include "shell/scope/pattern_fs_scope.hpp"
#include "shell/scope/persisted_scope.hpp"
#include "shell/scope/scope_path.hpp"
#include "temp_home.hpp"

namespace shell::scope {
namespace {
namespace fs = std::filesystem;
using quill::testing::TempHome;

// Reads raw bytes with no newline translation, which the saved scope needs since its lengths and
// NUL bytes count. A file that cannot be opened gives an empty string, not an error, so callers
// that care about existence check it separately.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Two sibling folders under one temporary home: the one the tests usually grant, and one that
// stays outside. The granted folder holds a plain file, a nested file, a hidden file and two links
// that lead out of it, one to a file and one to a folder. The scope starts with no patterns, and
// gtest builds a new fixture for each test, so grants do not carry over.
class ScopeTree : public ::testing::Test {
protected:
    void SetUp() override {
        granted = t.home() / "Projects";
        outside = t.home() / "Private";
        TempHome::write(granted / "script.fountain");
        TempHome::write(granted / "act1" / "scene.fountain");
        TempHome::write(granted / ".secret");
        TempHome::write(outside / "diary.txt");
        // Creating a link does not create its parent folder, so the writes above must come first
        // to bring the granted folder into being.
        fs::create_symlink(outside / "diary.txt", granted / "diary-link");
        fs::create_symlink(outside, granted / "private-dir");
    }
    TempHome t;
    fs::path granted, outside;
    PatternFsScope scope;
};

TEST_F(ScopeTree, PlainFolderGrantCoversDirectEntriesAndTheFolder) {
    scope.allow_directory(granted, false);
    EXPECT_TRUE(scope.is_allowed(granted));
    EXPECT_TRUE(scope.is_allowed(granted / "script.fountain"));
    EXPECT_TRUE(scope.is_allowed(granted / "new-file.txt"));  // a file the page is about to write
    // One level too deep: the star of a plain grant stops at a separator, so it takes in act1
    // itself but nothing below it.
    EXPECT_FALSE(scope.is_allowed(granted / "act1" / "scene.fountain"));
    EXPECT_FALSE(scope.is_allowed(granted / ".secret"));
    EXPECT_FALSE(scope.is_allowed(outside / "diary.txt"));
    // The comparison is order-sensitive: the folder's own pattern comes first, then its direct
    // entries. Without the first, the folder itself would not be covered, because the second needs
    // a name after the slash.
    EXPECT_EQ(scope.snapshot().allowed,
              (std::vector<std::string>{escape_glob(granted.string()), escape_glob(granted.string()) + "/*"}));
}

TEST_F(ScopeTree, RecursiveGrantCoversEverythingBelowButHiddenEntries) {
    scope.allow_directory(granted, true);
    EXPECT_TRUE(scope.is_allowed(granted / "act1" / "scene.fountain"));
    // Neither "new" nor "deeper.txt" exists, so a recursive grant must judge a path whose last
    // several components are missing.
    EXPECT_TRUE(scope.is_allowed(granted / "act1" / "new" / "deeper.txt"));
    EXPECT_FALSE(scope.is_allowed(granted / ".secret"));
    // Shares the text "Projects" with the granted folder but is its sibling. A bare string-prefix
    // comparison would let it in.
    EXPECT_FALSE(scope.is_allowed(t.home() / "ProjectsOther"));
}

TEST_F(ScopeTree, LinksAndDotDotCannotLeaveAGrant) {
    scope.allow_directory(granted, true);
    // By name the link lies inside the grant; it is refused because it resolves to diary.txt in
    // the outside folder.
    EXPECT_FALSE(scope.is_allowed(granted / "diary-link"));
    EXPECT_FALSE(scope.is_allowed(granted / "private-dir" / "diary.txt"));
    EXPECT_FALSE(scope.is_allowed(granted / "private-dir" / "new.txt"));  // missing, under a linked folder
    EXPECT_FALSE(scope.is_allowed(granted / ".." / "Private" / "diary.txt"));
    EXPECT_FALSE(scope.is_allowed(granted / ".." / "Private" / "new.txt"));
    // "missing" does not exist, so the file system cannot resolve the ".." after it. Taken step by
    // step, the path goes from Projects/missing to Projects, then to the home, and ends at
    // Private/new.txt, outside the grant.
    EXPECT_FALSE(scope.is_allowed(granted / "missing" / ".." / ".." / "Private" / "new.txt"));
    // A ".." is not refused as such: this one steps out of act1 and lands on a file still inside
    // the grant.
    EXPECT_TRUE(scope.is_allowed(granted / "act1" / ".." / "script.fountain"));
    EXPECT_FALSE(scope.is_allowed("relative/script.fountain"));
    EXPECT_TRUE(scope.is_forbidden("relative/script.fountain"));  // cannot be resolved: forbidden

    // A link from outside into the grant is judged by where it leads.
    fs::create_symlink(granted / "script.fountain", outside / "into-grant");
    EXPECT_TRUE(scope.is_allowed(outside / "into-grant"));
}

TEST_F(ScopeTree, ForbiddenPatternsWinOverEveryGrant) {
    // The widest grant goes in first and covers both folders, so each refusal below comes from a
    // forbid pattern and not from a missing grant.
    scope.allow_directory(t.home(), true);
    scope.forbid_directory(granted / "act1", true);
    scope.forbid_file(granted / "script.fountain");
    EXPECT_FALSE(scope.is_allowed(granted / "script.fountain"));
    EXPECT_TRUE(scope.is_forbidden(granted / "script.fountain"));
    // Forbidding a directory takes in the folder itself as well as what is below it.
    EXPECT_FALSE(scope.is_allowed(granted / "act1"));
    EXPECT_FALSE(scope.is_allowed(granted / "act1" / "scene.fountain"));
    EXPECT_TRUE(scope.is_allowed(outside / "diary.txt"));
    EXPECT_FALSE(scope.is_forbidden(outside / "diary.txt"));
    // Through a link, the forbidden target stays forbidden.
    fs::create_symlink(granted / "script.fountain", outside / "alias");
    // The alias sits in the outside folder and its own name matches no forbid pattern. Only
    // resolving it to script.fountain gives the refusal, so forbids must be tested against the
    // resolved path too.
    EXPECT_TRUE(scope.is_forbidden(outside / "alias"));
}

TEST_F(ScopeTree, GrantsTheGivenAndTheCanonicalForm) {
    // Granting a link is a deliberate grant of its target, so one call records two patterns: the
    // name as given, then the file it leads to. Compare the recursive folder grant, under which
    // the same link is refused.
    scope.allow_file(granted / "diary-link");
    const auto lists = scope.snapshot();
    EXPECT_EQ(lists.allowed, (std::vector<std::string>{escape_glob((granted / "diary-link").string()),
                                                       escape_glob((outside / "diary.txt").string())}));
    EXPECT_TRUE(scope.is_allowed(outside / "diary.txt"));
    // Names with glob characters are granted as themselves only.
    TempHome::write(granted / "a*");
    TempHome::write(granted / "ab");
    // A fresh scope, so that nothing granted earlier can affect the answer for "ab". Unescaped,
    // the name "a*" would act as a pattern and match "ab" as well.
    PatternFsScope other;
    other.allow_file(granted / "a*");
    EXPECT_TRUE(other.is_allowed(granted / "a*"));
    EXPECT_FALSE(other.is_allowed(granted / "ab"));
}

TEST_F(ScopeTree, NotifiesOnlyWhenSomethingWasAdded) {
    int calls = 0;
    scope.on_change([&] {
        ++calls;
        (void)scope.snapshot();  // listeners may read the scope
    });
    // Traced through the counter: the first grant makes it 1, the repeat adds nothing, the forbid
    // makes it 2, the two new patterns added together make it 3, and the repeated "/x" leaves it
    // there. Notification is thus per call that changed something, not per pattern.
    scope.allow_file(granted / "script.fountain");
    scope.allow_file(granted / "script.fountain");
    scope.forbid_directory(outside, false);
    scope.add_patterns(PatternLists{{"/x", "/y"}, {}});
    scope.add_patterns(PatternLists{{"/x"}, {}});
    EXPECT_EQ(calls, 3);
}

TEST_F(ScopeTree, SavedScopeIsRestoredAndRewrittenWholeAfterEachChange) {
    const fs::path file = t.dirs().data / std::string(k_persisted_scope_file);
    {
        // The first scope and its saver end with this block, so the second scope below can know
        // the patterns only from the file.
        PatternFsScope first;
        auto saver = PersistedScope::attach(first, file);
        EXPECT_FALSE(fs::exists(file));  // nothing to restore, nothing written yet
        first.allow_directory(granted, true);
        first.forbid_file(granted / "script.fountain");
        ASSERT_TRUE(fs::exists(file));
        // Two changes were made by now. Equality with the complete snapshot shows that the second
        // write replaced the content, since an appended record would not parse to the same lists.
        EXPECT_EQ(parse_persisted_scope(slurp(file)), first.snapshot());
        struct stat st {};
        ASSERT_EQ(::stat(file.c_str(), &st), 0);
        // The mask drops the file-type bits and keeps the permissions: read and write for the
        // owner, nothing for group or others.
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
    // The saved file must be the sole entry in its folder, so a temporary file used while writing
    // may not outlive the write.
    for (const auto& e : fs::directory_iterator(file.parent_path()))
        EXPECT_EQ(e.path().filename(), k_persisted_scope_file) << "left behind: " << e.path();

    PatternFsScope second;
    auto saver = PersistedScope::attach(second, file);
    EXPECT_TRUE(second.is_allowed(granted / "act1" / "scene.fountain"));
    // The recursive grant alone would allow this file, so the refusal shows that the forbidden
    // list was restored along with the allowed one.
    EXPECT_FALSE(second.is_allowed(granted / "script.fountain"));
}

TEST_F(ScopeTree, MalformedSavedScopeStartsEmptyAndStaysUntilTheNextChange) {
    const fs::path file = t.dirs().data / std::string(k_persisted_scope_file);
    // Two zero counts would take 16 bytes and be a well-formed empty scope; the seventeenth byte
    // is left over, which makes the content malformed.
    TempHome::write(file, std::string(17, '\0'));
    PatternFsScope s;
    auto saver = PersistedScope::attach(s, file);
    EXPECT_TRUE(s.snapshot().allowed.empty());
    // Attaching must not overwrite content it could not read. The bytes stay as they are until the
    // grant below triggers a save, which then replaces them.
    EXPECT_EQ(slurp(file), std::string(17, '\0'));
    s.allow_file(granted / "script.fountain");
    EXPECT_EQ(parse_persisted_scope(slurp(file)), s.snapshot());
}

TEST(PersistedScopeFormat, EncodesCountsAndLengthsLittleEndian) {
    const PatternLists lists{{"/a", "/b/**"}, {"/c"}};
    const std::string bytes = encode_persisted_scope(lists);
    std::string expected;
    // Builds the expected bytes by hand rather than with the encoder, so an error shared by
    // encoder and parser cannot hide. The low byte goes first: 5 becomes 05 followed by seven zero
    // bytes, whatever the byte order of the machine.
    auto u64 = [&](std::uint64_t v) {
        for (int i = 0; i < 8; ++i) expected.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
    };
    // The layout is the allowed count, then a length and the bytes for each pattern, then the same
    // for the forbidden list, with no terminators or padding. Here that is 8 + (8+2) + (8+5) + 8 +
    // (8+2) = 49 bytes. The comma operator guarantees left-to-right order.
    u64(2), u64(2), expected += "/a", u64(5), expected += "/b/**", u64(1), u64(2), expected += "/c";
    EXPECT_EQ(bytes, expected);
    EXPECT_EQ(parse_persisted_scope(bytes), lists);
}

TEST(ScopePath, RebuildsFromComponents) {
    // Doubled slashes, "." components and a trailing slash vanish, while a leading slash is kept
    // and a relative path stays relative. The ".." must survive: if "/a" is a link, its parent on
    // disk need not be "/", so cancelling the pair as text could name another file.
    const std::pair<const char*, const char*> rows[] = {
        {"//a/./b//", "/a/b"}, {"/", "/"}, {"/a/../b", "/a/../b"}, {"a/b/", "a/b"}, {"/a/b", "/a/b"},
    };
    for (const auto& [in, out] : rows) EXPECT_EQ(rebuild_path(in), out) << in;
}

// ----- the configured lists beside the run-time scope -----------------------

class ConfiguredLists : public ::testing::Test {
protected:
    void SetUp() override {
        // The configured lists come from authorizing one concrete command, so these tests see the
        // scope entries that apply to reading a file. A fatal failure here makes gtest skip the
        // test body, so no test runs with an empty configured scope.
        auto granted_call = acl::TableAcl().authorize(AclRequest{"plugin:fs|read_file", "main", "main", true});
        ASSERT_TRUE(granted_call);
        dirs = t.dirs();
        configured = ConfiguredPathScope(*granted_call, base_dirs_for(dirs));
    }
    // Folds both outcomes into one string, "ok" or the refusal text, so a test can compare the
    // exact message the caller would get.
    std::string check(const fs::path& p) {
        auto r = check_fs_path(configured, runtime, p);
        return r ? "ok" : r.error();
    }
    TempHome t;
    quill::AppDirs dirs;
    ConfiguredPathScope configured;
    PatternFsScope runtime;
};

TEST_F(ConfiguredLists, DenyWinsOverConfiguredAndRunTimeAllows) {
    TempHome::write(dirs.data / "fonts" / "Courier Prime.ttf");
    TempHome::write(dirs.data / "local-models" / "voices" / "ann.sp.txt");
    TempHome::write(dirs.data / "notes" / "ann.sp.txt");
    TempHome::write(dirs.config / "mcp.json");
    TempHome::write(dirs.config / "ui.json");
    TempHome::write(dirs.data / "loose.txt");
    TempHome::write(dirs.local_data / "round-trip" / "job" / "a.png");

    EXPECT_EQ(check(dirs.data / "fonts" / "Courier Prime.ttf"), "ok");
    EXPECT_EQ(check(dirs.data / "notes" / "ann.sp.txt"), "ok");
    // The same file name was just accepted under notes. Here the deny entry for local-models
    // outweighs the allow pattern that matches the name.
    const auto model_file = dirs.data / "local-models" / "voices" / "ann.sp.txt";
    EXPECT_EQ(check(model_file), "forbidden path: " + model_file.string());
    // No list mentions this file. A path that nothing allows is refused with the same text as one
    // that is denied, so the message does not tell the two apart.
    EXPECT_EQ(check(dirs.data / "loose.txt"), "forbidden path: " + (dirs.data / "loose.txt").string());
    EXPECT_EQ(check(dirs.data), "forbidden path: " + dirs.data.string());

    // The run-time grant opens ui.json, but mcp.json in the same folder stays refused: a
    // configured deny also outranks what was granted at run time.
    runtime.allow_directory(dirs.config, true);
    EXPECT_EQ(check(dirs.config / "ui.json"), "ok");
    EXPECT_EQ(check(dirs.config / "mcp.json"), "forbidden path: " + (dirs.config / "mcp.json").string());
    runtime.allow_directory(dirs.local_data, true);
    EXPECT_NE(check(dirs.local_data / "round-trip" / "job" / "a.png"), "ok");
    EXPECT_NE(check(dirs.cache / "x"), "ok");
    // Even a grant of the whole data folder leaves the app's own files alone.
    runtime.allow_directory(dirs.data, true);
    EXPECT_EQ(check(dirs.data / "notes.txt"), "ok");
    // This test writes none of these files, so the deny entries must hold for names that do not
    // exist yet; otherwise the page could create them under the grant above.
    for (const char* own : {"session-grants.json", "quillmark-secret.json", "quillmark-vault.hold",
                            "folder-sync-recursive.done", "folder-sync-migrations/p1.json", "local-models/m.gguf"})
        EXPECT_EQ(check(dirs.data / own), "forbidden path: " + (dirs.data / own).string()) << own;
}

// The system opens a path up to its first NUL byte: a tail after one must
// not carry the path into an allow pattern ("*.sp.txt") past a deny entry or
// outside every grant.
TEST_F(ConfiguredLists, APathWithANulByteIsRefused) {
    const auto project = t.home() / "Scripts" / "Pilot";
    TempHome::write(project / "pilot.fountain");
    runtime.allow_directory(project, true);
    using namespace std::string_literals;
    // The s suffix keeps the full length of each literal. Built from a plain character pointer,
    // the path would end at the NUL and the cases would test ordinary names.
    const fs::path cases[] = {
        dirs.data / "quillmark-vault.hold\0.sp.txt"s,   // missing denied file
        dirs.data / "folder-sync-migrations\0.sp.txt"s,  // missing denied folder
        dirs.data / "loose.txt\0.sp.txt"s,               // outside every grant
        project / "pilot.fountain\0"s,                   // even inside a grant
    };
    for (const auto& p : cases) {
        EXPECT_EQ(check(p), "forbidden path: " + p.string()) << p;
        EXPECT_FALSE(runtime.is_allowed(p)) << p;
        // No forbid pattern was added to this scope. Such a path counts as forbidden by itself, in
        // the same way as a relative one.
        EXPECT_TRUE(runtime.is_forbidden(p)) << p;
    }
    // The control: the same file without the trailing NUL is allowed, so the byte alone caused the
    // last refusal.
    EXPECT_EQ(check(project / "pilot.fountain"), "ok");
}

TEST_F(ConfiguredLists, RunTimeGrantsAndTheirLinks) {
    const auto project = t.home() / "Scripts" / "Pilot";
    TempHome::write(project / "pilot.fountain");
    TempHome::write(t.home() / ".ssh" / "id_ed25519");
    fs::create_symlink(t.home() / ".ssh" / "id_ed25519", project / "key");
    // Checked before the grant, to show that the configured lists do not already allow this file
    // and that the next answer is due to the run-time scope.
    EXPECT_NE(check(project / "pilot.fountain"), "ok");
    runtime.allow_directory(project, true);
    EXPECT_EQ(check(project / "pilot.fountain"), "ok");
    // The link lies inside the granted project, but the file it leads to is in .ssh, which no
    // grant here covers. The message names the path as it was asked for, not the target.
    EXPECT_EQ(check(project / "key"), "forbidden path: " + (project / "key").string());
    // Media part files are allowed in any folder named media by the configuration.
    EXPECT_EQ(check(t.home() / "Elsewhere" / "media" / ".take1.mov.part"), "ok");
    // The finished file in the same folder is refused: the configured allowance rests on the name
    // of the part file and does not open the media folder as a whole.
    EXPECT_NE(check(t.home() / "Elsewhere" / "media" / "take1.mov"), "ok");
}

TEST(BaseVariables, ResolveToEscapedFolders) {
    BaseDirs dirs;
    dirs.folders["APPDATA"] = "/home/ann/we*rd";
    dirs.folders["ROOT"] = "/";
    BaseFolderForms forms(dirs);
    using Forms = std::vector<std::string>;
    // The folder's own star is wrapped as "[*]" so that it matches only itself, while the stars
    // that come from the pattern keep their meaning.
    EXPECT_EQ(forms.expand("$APPDATA/fonts/**"), Forms{"/home/ann/we[*]rd/fonts/**"});
    EXPECT_EQ(forms.expand("$APPDATA"), Forms{"/home/ann/we[*]rd"});
    // The root already ends in a slash; joining must give "/x" and not "//x", which would not
    // match a rebuilt path.
    EXPECT_EQ(forms.expand("$ROOT/x"), Forms{"/x"});
    // An unknown variable yields no pattern at all, so the entry matches nothing instead of being
    // taken literally.
    EXPECT_EQ(forms.expand("$NOPE/x"), Forms{});
    // The variable name runs up to the slash, so this is the unknown APPDATAX and not APPDATA
    // followed by an "X".
    EXPECT_EQ(forms.expand("$APPDATAX/x"), Forms{});
    EXPECT_EQ(forms.expand("**/media/x"), Forms{"**/media/x"});
}

TEST(BaseVariables, AFolderBehindALinkGivesItsNamedAndItsRealForm) {
    TempHome t(TempHome::BehindLink{});
    BaseDirs dirs;
    dirs.folders["HOME"] = t.home();
    dirs.folders["APPDATA"] = t.home() / "we*rd";  // missing: its real form comes from the home's
    BaseFolderForms forms(dirs);
    const std::string named = escape_glob(t.home().string()), real = escape_glob(t.real_home().string());
    EXPECT_EQ(forms.expand("$HOME/Library"), (std::vector<std::string>{named + "/Library", real + "/Library"}));
    // The named form comes first, then the real one. Resolving the missing folder directly would
    // fail, so its real form is built from the resolved home plus the remaining name, escaped as
    // usual.
    EXPECT_EQ(forms.expand("$APPDATA/**"), (std::vector<std::string>{named + "/we[*]rd/**", real + "/we[*]rd/**"}));
}

// ----- the configured lists with the home behind a link ---------------------

// HOME names a link to the real home folder. The page names paths under the
// link (what the path plugin told it) or under the real folder (what a
// dialog or a dropped file gave it); the tests see the real one.
class LinkedHome : public ::testing::Test {
protected:
    void SetUp() override {
        auto call = acl::TableAcl().authorize(AclRequest{"plugin:fs|read_file", "main", "main", true});
        ASSERT_TRUE(call);
        // The grant and the base folders are kept as members because the deny test walks the
        // entries itself and resolves their variables.
        granted = *call;
        dirs = t.dirs();
        base = base_dirs_for(dirs);
        configured = ConfiguredPathScope(granted, base);
    }
    // The path as named under the link, and the same path in the real home.
    std::vector<fs::path> both(const fs::path& named) const {
        // Works on text alone, so it also serves files that do not exist: home/Scripts/a becomes
        // real_home/Scripts/a. The argument must lie under the linked home, or the relative part
        // would climb out with "..".
        return {named, t.real_home() / named.lexically_relative(t.home())};
    }
    std::string check(const fs::path& p) {
        auto r = check_fs_path(configured, runtime, p);
        return r ? "ok" : r.error();
    }
    TempHome t{TempHome::BehindLink{}};
    GrantedScopes granted;
    quill::AppDirs dirs;
    BaseDirs base;
    ConfiguredPathScope configured;
    PatternFsScope runtime;
};

TEST_F(LinkedHome, TheAllowListWorks) {
    // Confirms that the two spellings lead to the same folder, without which checking both forms
    // would prove nothing about links.
    ASSERT_EQ(fs::canonical(t.home()), t.real_home());
    TempHome::write(dirs.data / "fonts" / "Courier Prime.ttf");
    TempHome::write(dirs.data / "assets" / "logo.png");
    TempHome::write(dirs.data / "notes" / "ann.sp.txt");
    TempHome::write(t.home() / "Shoot" / "media" / ".quillmark-media.json");
    TempHome::write(dirs.data / "loose.txt");
    // new.ttf is never written, so the allow list must also cover a file about to be created,
    // under the link and under the real folder alike.
    for (const fs::path& named : {dirs.data / "fonts" / "Courier Prime.ttf", dirs.data / "fonts" / "new.ttf",
                                  dirs.data / "assets" / "logo.png", dirs.data / "notes" / "ann.sp.txt",
                                  t.home() / "Shoot" / "media" / ".quillmark-media.json"})
        for (const auto& p : both(named)) EXPECT_EQ(check(p), "ok") << p;
    for (const auto& p : both(dirs.data / "loose.txt")) EXPECT_EQ(check(p), "forbidden path: " + p.string());
}

TEST_F(LinkedHome, EveryDenyEntryRefusesEvenWhatTheRunTimeScopeGrants) {
    std::size_t tried = 0;
    for (const auto& e : granted.deny) {
        // A skipped entry is not counted, so the equality after the loop also demands that the
        // deny list consists of path entries.
        if (e.kind != "path") continue;
        // "$NAME/rest": the folder as the page is told it, and a file below
        // it for an entry that ends in "**".
        const std::string value(e.value);
        ASSERT_EQ(value.front(), '$') << value;
        const auto slash = value.find('/');
        // Takes the name between "$" and the first slash. In "$HOME/x" the slash is at index 5, so
        // 4 characters from index 1 give "HOME"; with no slash, the rest of the string is the
        // name.
        const auto folder = find_base_dir(base, value.substr(1, slash == std::string::npos ? slash : slash - 1));
        ASSERT_TRUE(folder) << value;
        std::string rest = slash == std::string::npos ? "" : value.substr(slash + 1);
        if (rest.ends_with("**")) rest.replace(rest.size() - 2, 2, "inner/file.txt");
        const fs::path named = rest.empty() ? *folder : *folder / rest;
        // Granted at run time in every form, with its folder around it.
        for (const auto& p : both(named)) {
            // The scope is not reset between entries, so grants pile up and later entries are
            // checked against ever wider permission. Each must still be refused under both names.
            runtime.allow_file(p);
            runtime.allow_directory(p, true);
            runtime.allow_directory(p.parent_path(), true);
        }
        for (const auto& p : both(named)) EXPECT_EQ(check(p), "forbidden path: " + p.string()) << value;
        ++tried;
    }
    EXPECT_EQ(tried, granted.deny.size());
    // A floor for the count: with an empty deny list the loop would do nothing and the equality
    // above would hold as 0 == 0.
    EXPECT_GE(tried, 27u);
    // The run-time grants themselves hold beside the entries.
    TempHome::write(t.home() / "Scripts" / "pilot.fountain");
    runtime.allow_directory(t.home() / "Scripts", true);
    for (const auto& p : both(t.home() / "Scripts" / "pilot.fountain")) EXPECT_EQ(check(p), "ok") << p;
}

// A dialog's save target does not exist yet; the grant covers it through
// the link as well, and a forbid of a file still to come holds the same way.
TEST_F(LinkedHome, RunTimeGrantsAndForbidsOfMissingPathsCoverTheirRealForm) {
    // Only the folder is created. The PDF stays missing, so its real form has to be worked out
    // from the parent that does exist.
    fs::create_directories(t.home() / "Exports");
    runtime.allow_file(t.home() / "Exports" / "act one.pdf");
    runtime.forbid_file(dirs.config / "mcp.json");
    // Granted after the forbid and covering the same file; the later grant must not lift the
    // earlier forbid.
    runtime.allow_directory(dirs.config, true);
    for (const auto& p : both(t.home() / "Exports" / "act one.pdf")) EXPECT_TRUE(runtime.is_allowed(p)) << p;
    // A file grant does not spread to its neighbours, even though its folder had to be resolved to
    // find the real form.
    for (const auto& p : both(t.home() / "Exports" / "other.pdf")) EXPECT_FALSE(runtime.is_allowed(p)) << p;
    for (const auto& p : both(dirs.config / "mcp.json")) {
        EXPECT_TRUE(runtime.is_forbidden(p)) << p;
        EXPECT_FALSE(runtime.is_allowed(p)) << p;
    }
}

TEST(UrlScopes, RefuseWithThePluginsTexts) {
    // Fetching and opening are separate commands with separate configured lists, so each check
    // below needs the scope of its own command.
    auto http = acl::TableAcl().authorize(AclRequest{"plugin:http|fetch", "main", "main", true});
    auto open = acl::TableAcl().authorize(AclRequest{"plugin:opener|open_url", "main", "main", true});
    ASSERT_TRUE(http && open);
    const ConfiguredUrlScope h(*http), o(*open);
    EXPECT_TRUE(check_http_url(h, "https://api.anthropic.com/v1/messages"));
    EXPECT_TRUE(check_http_url(h, "http://localhost:11434/api/generate"));
    EXPECT_EQ(check_http_url(h, "ftp://example.com/x").error(), "url not allowed on the configured scope: ftp://example.com/x");
    // The two checks word their refusals differently, and both end with the URL exactly as given.
    // The exact comparison keeps those texts stable for callers.
    EXPECT_EQ(check_http_url(h, "file:///etc/passwd").error(),
              "url not allowed on the configured scope: file:///etc/passwd");
    EXPECT_TRUE(check_open_url(o, "mailto:ann@example.com"));
    EXPECT_TRUE(check_open_url(o, "http://localhost:8080/"));
    // Plain http is accepted above for localhost but refused for another host, so the opener's
    // list decides on the host and not on the scheme alone.
    EXPECT_EQ(check_open_url(o, "http://example.com/").error(), "Not allowed to open url http://example.com/");
    EXPECT_EQ(check_open_url(o, "file:///etc/passwd").error(), "Not allowed to open url file:///etc/passwd");
}

}  // namespace
}  // namespace shell::scope
