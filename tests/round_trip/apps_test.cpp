// Opening work files in other programs: the app table and pattern rule, the
// program check, the search over fake program folders, picks remembered
// across runs, and the three ways of starting a program, with real child
// processes that record how they were started.
#include <gtest/gtest.h>

#include "core/durable_file.hpp"
#include "round_trip/app_commands.hpp"
#include "round_trip/app_table.hpp"
#include "round_trip/open_work_file.hpp"
#include "round_trip_fixture.hpp"

namespace quill::round_trip::test {
namespace {

using testing::slurp;

// An id and a pattern are known only as a pair: "krita" is no pattern of "gimp". The pattern is
// compared as plain text here, star included, and is not matched against anything.
TEST(AppTable, PairsAndRefusedNamesAreData) {
    EXPECT_TRUE(is_known_app_pair("gimp", "gimp"));
    EXPECT_TRUE(is_known_app_pair("houdini", "Houdini Apprentice*.app"));
    EXPECT_FALSE(is_known_app_pair("gimp", "krita"));
    EXPECT_FALSE(is_known_app_pair("gimp", "GIMP"));  // byte for byte
    EXPECT_FALSE(is_known_app_pair("evil", "*"));
    // The set drops repeated names, so 55 is the number of different names in the table, not of
    // its rows.
    std::set<std::string_view> names(k_refused_program_names.begin(), k_refused_program_names.end());
    EXPECT_EQ(names.size(), 55u);
    // The refused names are matched without regard to case, and python3.12 shows that a version at
    // the end does not hide them.
    for (const char* refused : {"bash", "Konsole", "XDG-OPEN", "python3", "python3.12", "Python", "pythonw", "env",
                                "script editor", "gnome-terminal"})
        EXPECT_TRUE(is_refused_program_name(refused)) << refused;
    // A refused name at the start is not enough: "bashful" goes on with letters after "bash". A
    // mere part of one, such as "pyth", passes too.
    for (const char* ok : {"gimp", "krita", "bashful", "opener", "pyth", "blender", "nodejs-app"})
        EXPECT_FALSE(is_refused_program_name(ok)) << ok;
}

// A pattern must cover the whole name: "a*c" fails on "abcd" because of the d left over. A star
// may stand for nothing, and letters match in either case, beyond ASCII too. In "a*b*c" against
// "aXbYbZc" the first star takes X and the second YbZ.
TEST(AppTable, PatternMatching) {
    struct Case {
        const char* pattern;
        const char* name;
        bool matches;
    };
    const Case cases[] = {
        {"gimp", "GIMP", true},
        {"gimp", "gimp-2.10", false},
        {"gimp-2*.exe", "GIMP-2.10.EXE", true},
        {"GIMP*.app", "gimp.app", true},
        {"Adobe Photoshop*.app", "Adobe Photoshop 2024.app", true},
        {"Adobe Photoshop*.app", "Adobe Photoshop 2024.apps", false},
        {"*", "", true},
        {"", "", true},
        {"", "a", false},
        {"a*b*c", "aXbYbZc", true},
        {"*x*y", "axbxy", true},
        {"a*c", "abcd", false},
        {"**", "anything", true},
        {"\u00dcber*", "\u00fcBERapp", true},
        {"org.gimp.GIMP", "org.gimp.gimp", true},
        {"?", "a", false},  // only "*" is a wildcard
    };
    for (const auto& c : cases) EXPECT_EQ(match_app_pattern(c.pattern, c.name), c.matches) << c.pattern << " ~ " << c.name;
}

class AppCheck : public RoundTripFixture {};

// Goes through the command and covers its four outcomes: a refused program, something that is not
// an application, no usable path, and acceptance.
TEST_F(AppCheck, RefusesWhatCannotEditFiles) {
    const fs::path bin = folder_ / "bin";
    const fs::path editor = fake_program(bin / "gimp-2.10");
    const fs::path not_exec = plain_file(bin / "krita");
    const fs::path shell = fake_program(bin / "bash");
    // The link's own name is harmless, so refusing it requires looking at the program it leads to.
    // The "gimp" link below is its counterpart and must pass.
    fs::create_symlink(shell, bin / "editor");  // named like an editor, leads to a shell
    fs::create_symlink(editor, bin / "gimp");
    fs::create_directories(bin / "folder-app");
    struct Case {
        std::string path;
        std::string error;  // empty: accepted
    };
    // The order of the checks shows in the messages. A refused name is reported as such whether or
    // not the file exists, while "missing", with a harmless name, is only not an application. A
    // bare "gimp" is not an absolute path and is treated like an empty one.
    const Case cases[] = {
        {"/usr/bin/python3.12", "that program can't be used to edit files"},
        {"/bin/bash", "that program can't be used to edit files"},
        {"/usr/bin/Konsole", "that program can't be used to edit files"},
        {(bin / "editor").string(), "that program can't be used to edit files"},
        {"/", "that program can't be used to edit files"},
        {not_exec.string(), "that is not an application"},
        {(bin / "folder-app").string(), "that is not an application"},
        {(bin / "missing").string(), "that is not an application"},
        {"gimp", "pick an application"},
        {"", "pick an application"},
        {editor.string(), ""},
        {(bin / "gimp").string(), ""},
    };
    for (const auto& c : cases) {
        auto call = harness_.call("round_trip_check_app", {{"path", c.path}});
        auto r = commands::round_trip_check_app(call);
        if (c.error.empty()) {
            ASSERT_TRUE(r) << c.path << ": " << r.error();
            const auto& j = std::get<json::Json>(r->value);
            // The reply repeats the path as it was given, so a link stays a link here and is not
            // replaced by its target.
            EXPECT_EQ(j.dump(), json::Json({{"id", ""}, {"path", c.path}, {"name", program_stem(c.path)}}).dump());
        } else {
            ASSERT_FALSE(r) << c.path;
            EXPECT_EQ(r.error(), c.error) << c.path;
        }
    }
    // The displayed name drops whatever follows the last dot, so for "gimp-2.10" the version is
    // cut to "gimp-2".
    EXPECT_EQ(check_round_trip_app(editor.string())->name, "gimp-2");
}

// Interpreters under their versioned names, and the common ones outside the
// first list, are refused like the plain names; editors with a version in
// their name still pass.
TEST_F(AppCheck, InterpretersAreRefusedUnderVersionedNames) {
    const fs::path bin = folder_ / "versioned";
    struct Case {
        std::string name;
        bool refused;
    };
    // A version may follow a refused name directly, as in lua5.4, or after a hyphen, as in
    // guile-3.0, and may have several parts, as in perl5.36.0. "luanotes" and "wishlist" begin
    // with refused names but continue with letters, so they pass.
    const Case cases[] = {
        {"perl5.36.0", true}, {"perl5.36", true},  {"tclsh", true},      {"tclsh8.6", true},  {"wish", true},
        {"wish8.6", true},    {"lua", true},       {"lua5.4", true},     {"luajit", true},    {"guile", true},
        {"guile-3.0", true},  {"gjs", true},       {"ruby3.1", true},    {"php8.2", true},    {"node18", true},
        {"bash5", true},      {"Tclsh8.6", true},  {"busybox", true},    {"nohup", true},     {"gimp-2.10", false},
        {"blender-4.2", false}, {"krita", false},  {"inkscape1.3", false}, {"luanotes", false}, {"wishlist", false},
    };
    for (const auto& c : cases) {
        // Each name gets a real executable, so the name is the one thing that differs between the
        // cases.
        const fs::path program = fake_program(bin / c.name);
        auto r = check_round_trip_app(program.string());
        if (c.refused) {
            ASSERT_FALSE(r) << c.name;
            EXPECT_EQ(r.error(), "that program can't be used to edit files") << c.name;
        } else {
            EXPECT_TRUE(r) << c.name << ": " << r.error();
        }
    }
    // A link with an editor's name that leads to a versioned interpreter.
    fs::create_symlink(bin / "tclsh8.6", bin / "editor");
    // The target was made by the loop above. Its version has to be recognised after the link is
    // followed, not just in the name that was picked.
    EXPECT_FALSE(check_round_trip_app((bin / "editor").string()));
}

// A hard link gives an interpreter any name: it is known by its device and
// inode among the programs on PATH.
TEST_F(AppCheck, AHardLinkToAnInterpreterOnThePathIsRefused) {
    const fs::path path_bin = folder_ / "path-bin";
    const fs::path interpreter = fake_program(path_bin / "lua5.4");
    const fs::path editor = fake_program(path_bin / "gimp");
    const fs::path apps = folder_ / "apps";
    fs::create_directories(apps);
    fs::create_hard_link(interpreter, apps / "notes-editor");
    // The counterpart: this is also a hard link to a program on PATH, but to an editor. It must
    // pass, so being a hard link is not itself a reason to refuse.
    fs::create_hard_link(editor, apps / "paint");
    // PATH has to hold the interpreter's folder before the check runs, since neither the name
    // "notes-editor" nor its folder gives the interpreter away.
    ScopedEnv path("PATH", path_bin.string() + ":/usr/bin:/bin");
    auto linked = check_round_trip_app((apps / "notes-editor").string());
    ASSERT_FALSE(linked);
    EXPECT_EQ(linked.error(), "that program can't be used to edit files");
    // Both disguises at once: the symbolic link must be followed first, and the file it reaches
    // then compared with the programs on PATH.
    fs::create_symlink(apps / "notes-editor", apps / "notes");
    EXPECT_FALSE(check_round_trip_app((apps / "notes").string()));
    EXPECT_TRUE(check_round_trip_app((apps / "paint").string()));
}

class AppSearch : public RoundTripFixture {
protected:
    // Each folder comes with the number of levels below it that may be entered: 0 looks at the
    // folder's own entries only, 3 reaches opt/a/b/c but not opt/a/b/c/d.
    std::vector<SearchFolder> folders() const {
        return {{folder_ / "usr/bin", 0}, {folder_ / "home/.local/bin", 0}, {folder_ / "opt", 3}};
    }
};

// Each program here tests one rule of the walk: executable or not, depth, hidden folders, links to
// folders and broken links. The request asks for all of them, so whatever is absent from the
// result was left out by a rule.
TEST_F(AppSearch, FindsTheGreatestMatchingProgramPerKnownPattern) {
    fake_program(folder_ / "usr/bin/GIMP");
    fake_program(folder_ / "usr/bin/gimp-2.10");
    fake_program(folder_ / "usr/bin/blender");
    // A second match for "blender". One result per id is expected, and it is the program in
    // usr/bin, whose path is also the greater as text.
    fake_program(folder_ / "opt/blender-4.2/blender");
    plain_file(folder_ / "usr/bin/krita");  // not executable
    fake_program(folder_ / "opt/a/b/c/inkscape");      // depth 3: found
    fake_program(folder_ / "opt/a/b/c/d/audacity");    // depth 4: not
    fake_program(folder_ / "opt/.hidden/reaper");      // hidden folders are not entered
    fake_program(folder_ / "elsewhere/maya");
    fs::create_directories(folder_ / "opt/linked");
    // The folder "elsewhere" is not among those searched, so its program can be found only by
    // following this link.
    fs::create_directory_symlink(folder_ / "elsewhere", folder_ / "opt/linked/to-elsewhere");
    fs::create_symlink(folder_ / "nowhere", folder_ / "usr/bin/resolve");  // a broken link: no match passes

    // The unknown pair "gimp" with "evil*" is skipped without spoiling the known one beside it.
    // The last record, whose star would match any program, yields nothing because its pair is not
    // in the table.
    const std::vector<AppPattern> request = {
        {"gimp", {"gimp", "evil*"}}, {"blender", {"blender"}}, {"krita", {"krita"}}, {"inkscape", {"inkscape"}},
        {"audacity", {"audacity"}},  {"reaper", {"reaper"}},   {"maya", {"maya"}},   {"resolve", {"resolve"}},
        {"evil", {"*"}}};
    auto found = find_round_trip_apps(request, folders());
    std::vector<std::string> got;
    for (const auto& f : found) got.push_back(f.id + " " + f.path + " " + f.name);
    // Results follow the order of the request, and each path is the one the walk took, so maya
    // appears under the link and not under its real folder.
    EXPECT_EQ(got, (std::vector<std::string>{
                       "gimp " + (folder_ / "usr/bin/GIMP").string() + " GIMP",
                       "blender " + (folder_ / "usr/bin/blender").string() + " blender",
                       "inkscape " + (folder_ / "opt/a/b/c/inkscape").string() + " inkscape",
                       "maya " + (folder_ / "opt/linked/to-elsewhere/maya").string() + " maya",
                   }));
    // What was found may be started from now on.
    EXPECT_TRUE(is_allowed_app(root(), folder_ / "usr/bin/GIMP"));
    // The search reported this program through the link, but it is allowed under its real path
    // too.
    EXPECT_TRUE(is_allowed_app(root(), folder_ / "elsewhere/maya"));
    // This program lay in a searched folder but did not match "gimp", which has no star. Being
    // seen by the walk does not allow a program.
    EXPECT_FALSE(is_allowed_app(root(), folder_ / "usr/bin/gimp-2.10"));
}

TEST_F(AppSearch, UnknownPairsSearchNothingAndTheBudgetStopsTheWalk) {
    fake_program(folder_ / "usr/bin/krita");
    // Krita is there to be found, but not under the id "gimp", so the pair is dropped before the
    // search.
    EXPECT_TRUE(find_round_trip_apps({{"gimp", {"krita"}}}, folders()).empty());
    EXPECT_TRUE(find_round_trip_apps({}, folders()).empty());

    // With krita these make 20 entries. They are not executable, which shows that the budget
    // counts entries looked at and not programs found.
    for (int i = 0; i < 19; ++i) plain_file(folder_ / "usr/bin" / ("filler-" + std::to_string(i)));
    fake_program(folder_ / "home/.local/bin/gimp");
    // 20 entries in the first folder: a budget of 20 never reaches the second.
    EXPECT_TRUE(find_round_trip_apps({{"gimp", {"gimp"}}}, folders(), 20).empty());
    // One more entry is just enough: 20 in the first folder and then gimp in the second.
    auto found = find_round_trip_apps({{"gimp", {"gimp"}}}, folders(), 21);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].path, (folder_ / "home/.local/bin/gimp").string());
}

TEST_F(AppSearch, TheCommandTakesRecordsInBothForms) {
    // A record may be an array of id and patterns or an object with those keys, and an extra key
    // such as "x" is ignored. The call names no folders to search, so only the type of the reply
    // is checked.
    auto call = harness_.call("round_trip_find_apps",
                              {{"patterns", json::Json::array({json::Json::array({"gimp", {"gimp"}}),
                                                               {{"id", "krita"}, {"patterns", {"krita"}}, {"x", 1}}})}});
    auto r = commands::round_trip_find_apps(call);
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(std::get<json::Json>(r->value).is_array());
    // The record lacks its patterns. A position of 0 from rfind means the message starts with this
    // text; what follows is left open.
    auto bad = harness_.call("round_trip_find_apps", {{"patterns", {{{"id", "gimp"}}}}});
    EXPECT_EQ(commands::round_trip_find_apps(bad).error().rfind("invalid args `patterns` for command `round_trip_find_apps`: ", 0), 0u);
}

class PickApp : public RoundTripFixture {
protected:
    commands::CommandResult pick() {
        auto call = harness_.call("round_trip_pick_app", {{"title", "Choose an app"}});
        return commands::round_trip_pick_app(call);
    }
};

// Follows one pick from the dialog through the saved list to a program started after the memory of
// it is gone.
TEST_F(PickApp, APickIsRememberedAcrossARestartAndThroughALink) {
    const fs::path real = fake_program(folder_ / "apps/real/photo-editor");
    fs::create_symlink(real, folder_ / "apps/photo-link");
    const Begun work = begin("cut.png");

    // The answer must be scripted before the command runs, as the command asks the dialog during
    // the call.
    app_.scripted_dialogs().answer_pick(std::vector<fs::path>{folder_ / "apps/photo-link"});
    auto r = pick();
    ASSERT_TRUE(r) << r.error();
    // The reply gives the path that was picked, but the list on disk keeps the real program. That
    // is why picking it again under its other name adds no second entry.
    EXPECT_EQ(std::get<json::Json>(r->value), (folder_ / "apps/photo-link").string());
    EXPECT_EQ(app_.scripted_dialogs().asked_picks().back().title, "Choose an app");
    EXPECT_EQ(slurp(root() / "picked-apps.json"), json::Json::array({real.string()}).dump());

    // Picking the same program under its other name adds nothing.
    app_.scripted_dialogs().answer_pick(std::vector<fs::path>{real});
    ASSERT_TRUE(pick());
    EXPECT_EQ(slurp(root() / "picked-apps.json"), json::Json::array({real.string()}).dump());

    // A new run: only the file knows the pick, and it accepts the link too.
    forget_allowed_apps_for_test();
    ASSERT_TRUE(open((folder_ / "apps/photo-link").string(), work.path, "app")) << "after restart";
    // The program runs as a separate process and records its own start, so the test has to wait
    // for the record before reading it.
    auto starts = wait_for_starts(1);
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0].exe, real.string());

    // Closing the dialog without a choice is a success with null, not an error.
    app_.scripted_dialogs().answer_pick(std::nullopt);
    auto cancelled = pick();
    ASSERT_TRUE(cancelled);
    EXPECT_TRUE(std::get<json::Json>(cancelled->value).is_null());
}

TEST_F(PickApp, AListedLinkAllowsTheProgramItLeadsTo) {
    // An earlier run kept the program under a link's path; this run names the
    // program itself.
    const fs::path real = fake_program(folder_ / "apps/real/sound-editor");
    fs::create_symlink(real, folder_ / "apps/sound-link");
    const Begun work = begin("take.wav");
    // The list is written by hand with the link in it, so an entry must be resolved when it is
    // read, not just when it is saved.
    plain_file(root() / "picked-apps.json", json::Json::array({(folder_ / "apps/sound-link").string()}).dump());
    EXPECT_TRUE(is_allowed_app(root(), real));
    // The check just above may have left something in memory. Clearing it makes the open below
    // depend on the file alone.
    forget_allowed_apps_for_test();
    ASSERT_TRUE(open(real.string(), work.path, "app"));
    auto starts = wait_for_starts(1);
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0].exe, real.string());
    EXPECT_EQ(starts[0].args, std::vector<std::string>{work.path});
}

TEST_F(PickApp, ARefusedPickIsNotRemembered) {
    const fs::path shell = fake_program(folder_ / "apps/zsh");
    app_.scripted_dialogs().answer_pick(std::vector<fs::path>{shell});
    EXPECT_EQ(pick().error(), "that program can't be used to edit files");
    // The refusal comes before anything is saved: the list is not even created, and the program is
    // not allowed for this run either.
    EXPECT_FALSE(fs::exists(root() / "picked-apps.json"));
    EXPECT_FALSE(is_allowed_app(root(), shell));
    // A malformed list counts as empty and is replaced whole by the next pick.
    plain_file(root() / "picked-apps.json", "{not json");
    const fs::path editor = fake_program(folder_ / "apps/krita");
    app_.scripted_dialogs().answer_pick(std::vector<fs::path>{editor});
    ASSERT_TRUE(pick());
    // The broken text is gone and the list holds just the new pick, so a damaged file does not
    // block later picks.
    EXPECT_EQ(slurp(root() / "picked-apps.json"), json::Json::array({editor.string()}).dump());
}

class OpenWorkFile : public RoundTripFixture {};

// Most calls have more than one thing wrong or come just short of passing, so each message shows
// which check is reached first: the mode, the file, its kind, then the application.
TEST_F(OpenWorkFile, ModesAndTheirChecksInOrder) {
    const Begun work = begin("cut.png");
    const fs::path named_only = fake_program(folder_ / "apps/krita");
    const fs::path refused = fake_program(folder_ / "apps/bash");
    plain_file(fs::path(work.dir) / "notes.txt");
    plain_file(fs::path(work.dir) / "cut.mtl");
    // Bash is allowed on purpose. Otherwise the call with it would stop at the "not chosen"
    // message and not show that a refused name is checked again on opening.
    allow_app(refused);

    // The file is missing as well, yet the mode is what gets reported. The next call has a valid
    // mode and no application, and reports the file.
    EXPECT_EQ(open(std::nullopt, "/nowhere", "edit").error(), "unknown way to open");
    EXPECT_EQ(open(std::nullopt, "/nowhere", "app").error(), "that file is not there any more");
    EXPECT_EQ(open(std::nullopt, (fs::path(work.dir) / "notes.txt").string(), "default").error(),
              "that kind of file can't be sent to another app");
    EXPECT_EQ(open(std::nullopt, work.path, "app").error(), "pick an application");
    const std::string not_chosen = "that app wasn't found or chosen here; choose it with \"Choose another app\u2026\"";
    // This is a working program with a harmless name; it fails only because it was neither found
    // nor picked. A relative or missing path gets the same answer.
    EXPECT_EQ(open(named_only.string(), work.path, "app").error(), not_chosen);
    EXPECT_EQ(open("relative", work.path, "app").error(), not_chosen);
    EXPECT_EQ(open(folder_ / "apps/missing", work.path, "blender").error(), not_chosen);
    EXPECT_EQ(open(refused.string(), work.path, "app").error(), "that program can't be used to edit files");
    const fs::path blender = fake_program(folder_ / "apps/blender");
    allow_app(blender);
    // The .mtl file gets past the check of kinds that stopped notes.txt and is turned away by
    // Blender's own, narrower one. Blender is allowed first so that this check is reached.
    EXPECT_EQ(open(blender.string(), (fs::path(work.dir) / "cut.mtl").string(), "blender").error(),
              "Blender takes a 3D file here");
    // None of the refusals above may have started a program.
    EXPECT_TRUE(read_records(record_file()).empty());
}

TEST_F(OpenWorkFile, AppModeStartsTheCheckedProgramInTheFilesFolder) {
    const Begun work = begin("cut.png");
    const fs::path real = fake_program(folder_ / "apps/multi-call");
    const fs::path link = folder_ / "apps/gimp";
    fs::create_symlink(real, link);
    // Only the link is allowed by name here. The start must keep that name as argument zero, since
    // a program that serves several names chooses its behaviour by it, while the file executed is
    // the resolved one.
    allow_app(link);
    ASSERT_TRUE(open(link.string(), work.path, "app"));
    auto starts = wait_for_starts(1);
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0].arg0, link.string());  // the name it was called by
    EXPECT_EQ(starts[0].exe, real.string());   // the program that was checked
    EXPECT_EQ(starts[0].cwd, work.dir);
    EXPECT_EQ(starts[0].args, std::vector<std::string>{work.path});
}

// No application is given or allowed in this mode; the desktop's opener picks one.
TEST_F(OpenWorkFile, DefaultModeHandsTheFileToXdgOpen) {
    const Begun work = begin("song.WAV");
    fake_program(folder_ / "path-bin/xdg-open");
    // The fake opener's folder goes in front of the old PATH, so it is found before an installed
    // one while other programs stay reachable.
    ScopedEnv path("PATH", (folder_ / "path-bin").string() + ":" + std::getenv("PATH"));
    ASSERT_TRUE(open(std::nullopt, work.path, "default"));
    auto starts = wait_for_starts(1);
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0].exe, (folder_ / "path-bin/xdg-open").string());
    // The work file was begun as "song.WAV" but carries a lower-case ending on disk, and that is
    // the path handed over.
    EXPECT_EQ(starts[0].args, std::vector<std::string>{(fs::path(work.dir) / "song.wav").string()});
    // Unlike the app mode, the opener starts in the test's own current folder and not in that of
    // the file.
    EXPECT_EQ(starts[0].cwd, fs::current_path().string());
}

TEST_F(OpenWorkFile, BlenderModeWritesItsScriptWithoutFollowingAPlantedLink) {
    const Begun work = begin("set.glb");
    const fs::path blender = fake_program(folder_ / "apps/blender");
    allow_app(blender);
    const fs::path victim = plain_file(folder_ / "victim.txt", "keep me");
    const fs::path script = fs::path(work.dir) / "quillmark_round_trip.py";
    // A link waits where the script will be written. Writing straight through it would overwrite
    // the victim, so the script has to replace the link itself.
    fs::create_symlink(victim, script);

    ASSERT_TRUE(open(blender.string(), work.path, "blender"));
    auto starts = wait_for_starts(1);
    ASSERT_EQ(starts.size(), 1u);
    // Blender leaves what follows "--" to the script, which takes the work file from there.
    // Without it Blender would read the path as an argument of its own.
    EXPECT_EQ(starts[0].args, (std::vector<std::string>{"--python", script.string(), "--", work.path}));
    EXPECT_EQ(starts[0].cwd, work.dir);
    EXPECT_EQ(slurp(victim), "keep me");
    // The status is taken without following links, so this fails if the planted link is still
    // there, even when it leads to a regular file.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(script)));
    EXPECT_EQ(slurp(script), k_round_trip_script_text);
    // Only the owner may read and write the script; the mask leaves the nine permission bits to
    // compare.
    EXPECT_EQ(fs::status(script).permissions() & fs::perms(0777), fs::perms(0600));
    // No temporary is left beside it.
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(work.dir)) ++entries;
    // The two entries are the work file and the script.
    EXPECT_EQ(entries, 2u);
}

// The script's new name is flushed with its folder, so a power cut cannot
// leave Blender a missing script.
TEST_F(OpenWorkFile, BlenderModeSyncsTheScriptsFolderAfterTheRename) {
    const Begun work = begin("set.glb");
    const fs::path blender = fake_program(folder_ / "apps/blender");
    allow_app(blender);
    std::vector<DurableStep> steps;
    // The hook notes the steps for the script's name and passes over other files. It returns 0 for
    // each step, and the open goes through with it in place.
    test_set_fs_hook([&steps](DurableStep step, std::string_view name) {
        if (name == k_round_trip_script) steps.push_back(step);
        return 0;
    });
    const auto opened = open(blender.string(), work.path, "blender");
    // The hook holds a reference to the local list of steps. It is removed before the first
    // assertion, since a failed one returns at once and would leave the hook pointing at a list
    // that is gone.
    test_set_fs_hook({});
    ASSERT_TRUE(opened) << opened.error();
    ASSERT_EQ(wait_for_starts(1).size(), 1u);
    // The order is what makes the write durable: the contents are synced before the file takes its
    // final name, so that name cannot lead to half a script, and the folder is synced after, so
    // the name itself lasts.
    EXPECT_EQ(steps, (std::vector<DurableStep>{DurableStep::open_folder, DurableStep::create, DurableStep::sync,
                                               DurableStep::place, DurableStep::sync_folder}));
}

// Imports the script into plain Python, which works only as long as loading it does not need
// Blender's own modules.
TEST(RoundTripScript, HelpersRunWithoutBlender) {
    // The folder is joined to the code as the literal is built, so the macro must itself be a
    // string literal.
    const std::string code =
        "import sys; sys.path.insert(0, '" ROUND_TRIP_SCRIPT_DIR "'); import quillmark_round_trip as m\n"
        "print(m.work_file_from_argv(['blender', '--python', 's.py', '--', '/w/a.GLB']))\n"
        "print(m.work_file_from_argv(['blender']))\n"
        "print(m.kind_of('/w/a.GLB'), m.kind_of('/w/b.obj'))\n"
        "print(m.blend_path_for('/w/rt-1/cut.gltf'))\n"
        "print(m.gltf_export_format('glb'), m.gltf_export_format('gltf'))\n";
    auto run = quill::testing::run_child({"/usr/bin/python3", "-c", code});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    // The file is the argument after "--", and without one the answer is None. The kind is the
    // ending in lower case without its dot, so a.GLB gives glb. The .blend file lands beside the
    // work file, and glb and gltf map to the names of Blender's export formats.
    EXPECT_EQ(run.out, "/w/a.GLB\nNone\nglb obj\n/w/rt-1/cut.blend\nGLB GLTF_SEPARATE\n");
}

}  // namespace
}  // namespace quill::round_trip::test
