// Blender discovery, conversion and scene set-up against fake Blenders:
// which candidate answers, the conversion's command lines, limits and
// failure reasons, the folder it leaves (none), and the scene request.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "blender/blender_commands.hpp"
#include "blender/convert.hpp"
#include "blender/find_blender.hpp"
#include "blender/scene.hpp"
#include "child_run.hpp"
#include "core/stale_folders.hpp"
#include "command_harness.hpp"
#include "fake_blender.hpp"
#include "scoped_app.hpp"
#include "temp_folder.hpp"

namespace quill::blender::test {
namespace {
using Clock = std::chrono::system_clock;
using testing::slurp;

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Splits at newlines and drops the empty piece after a final one: "a\nb\n" gives two lines, while
// an empty line in the middle is kept.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
        const auto end = text.find('\n', start);
        // Without a further newline, end is npos and the count is far too large, but substr cuts
        // it to what is left.
        out.push_back(text.substr(start, end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return out;
}

// A process that is gone or a zombie waiting for its parent.
bool process_ended(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    // No stat entry to read means that the process is gone.
    if (!std::getline(stat, text)) return true;
    // The state letter follows the program name in brackets. The name may itself hold a bracket,
    // so the last one counts: in "123 (sleep) Z" it is at index 10 and the state at 12.
    const auto close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

// Runs the commands against a fake Blender and a fake sandbox, with everything they write kept in
// one temporary folder.
class BlenderFixture : public ::testing::Test {
protected:
    BlenderFixture()
        : folder_("quill-blender"), app_(folder_.path()), harness_(app_), tmp_(folder_ / "tmp"),
          fake_(folder_ / "fake") {
        fs::create_directories(tmp_);
        // Copied into a string before setenv, which may invalidate the pointer that getenv
        // returned.
        old_tmpdir_ = std::getenv("TMPDIR") ? std::optional<std::string>(std::getenv("TMPDIR")) : std::nullopt;
        ::setenv("TMPDIR", tmp_.c_str(), 1);
        setup_.candidates = {fake_.path()};
        // 20 seconds and 64 bytes of output; the small size lets a test hit the limit with a short
        // payload.
        setup_.limits = {std::chrono::seconds(20), 64};
        // The plumbing is tested here; what the real sandbox allows further down.
        setup_.sandbox.program = fake_sandbox(folder_ / "sandbox" / "bwrap");
    }
    // Tells a variable that was unset from one that was empty, so later tests find the environment
    // as it was.
    ~BlenderFixture() override {
        if (old_tmpdir_) ::setenv("TMPDIR", old_tmpdir_->c_str(), 1);
        else ::unsetenv("TMPDIR");
    }

    // Without a source the x-source header is left out altogether, which differs from sending it
    // empty: the first is treated as a .blend file, the second is refused.
    commands::CommandResult convert(std::string_view body, std::optional<std::string> source) {
        commands::Headers headers;
        if (source) headers["x-source"] = *source;
        auto call = harness_.call_bytes("blender_convert", bytes_of(body), headers);
        return blender_convert_with(call, setup_);
    }
    // Looks in tmp_, which is where TMPDIR points during the test, so folders of other running
    // programs cannot disturb the answer.
    bool conversion_folders_left() const {
        for (const auto& e : fs::directory_iterator(tmp_))
            if (e.path().filename().string().starts_with("quillmark-blender-")) return true;
        return false;
    }

    // Declared first because the members below take their paths from it; it is therefore also
    // destroyed last.
    testing::TempFolder folder_;
    shell::testing::HeadlessApp app_;
    testing::CommandHarness harness_;
    fs::path tmp_;
    FakeBlender fake_;
    BlenderSetup setup_;
    std::optional<std::string> old_tmpdir_;
};

TEST(BlenderVersion, FirstLineAfterTheName) {
    // The first line is trimmed and must then start with exactly "Blender" and a space. A version
    // on the second line does not count, nor does another letter case.
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"Blender 3.4.1\n\tbuild date: x\n", "3.4.1"},
        {"  Blender 4.2.1 LTS  \r\nmore", "4.2.1 LTS"},
        {"Blender \n", std::nullopt},  // trimmed first, so no space follows the name
        {"blender 3.4\n", std::nullopt},
        {"\nBlender 3.4\n", std::nullopt},
        {"Blenderx 3\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [out, version] : cases) EXPECT_EQ(parse_blender_version(out), version) << out;
}

TEST_F(BlenderFixture, TheFirstCandidateThatAnswersIsBlender) {
    FakeBlender hangs(folder_ / "hangs");
    // With this file present, the fake sleeps for 60 seconds when asked for its version.
    hangs.put("hang-version", "");
    FakeBlender other(folder_ / "other", "Not Blender 1.0\n");
    fs::create_directories(folder_ / "a-folder");
    // The working one stands last, so the search has to get past a missing path, a folder, a wrong
    // version line and a hang.
    const std::vector<fs::path> candidates = {folder_ / "missing", folder_ / "a-folder", other.path(), hangs.path(),
                                              fake_.path()};
    const auto started = std::chrono::steady_clock::now();
    // Each hang costs about 300 ms. The 30 second bound below leaves room for a slow machine yet
    // stays under the fake's 60 second sleep.
    auto found = find_blender_in(candidates, std::chrono::milliseconds(300));
    ASSERT_TRUE(found);
    EXPECT_EQ(found->path, fake_.path());
    EXPECT_EQ(found->version, "4.2.1 LTS");
    // The hanging candidate was given up on at its deadline, not waited for.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
    EXPECT_FALSE(find_blender_in({folder_ / "missing", other.path()}));
    EXPECT_EQ(blender_candidates(),
              (std::vector<fs::path>{"/usr/bin/blender", "/usr/local/bin/blender", "/snap/bin/blender",
                                     "/var/lib/flatpak/exports/bin/org.blender.Blender"}));
}

TEST_F(BlenderFixture, InfoRepliesTheVersionOrNull) {
    auto call = harness_.call("blender_info", json::Json::object());
    EXPECT_EQ(std::get<json::Json>(blender_info_with(call, setup_)->value).dump(), R"({"version":"4.2.1 LTS"})");
    // A missing Blender is still a successful reply, with null for the version, not a command
    // error.
    setup_.candidates = {folder_ / "missing"};
    EXPECT_EQ(std::get<json::Json>(blender_info_with(call, setup_)->value).dump(), R"({"version":null})");
}

TEST_F(BlenderFixture, TheKindChoosesTheScriptAndTheArgumentOrder) {
    fake_.put("payload", "glTF-bytes");
    struct Case {
        std::optional<std::string> source;
        std::string input;          // the input's name
        bool cache;                 // the cache script, --python first
    };
    // The cache kinds are imported by the script, so their input is passed after "--". A .blend,
    // also assumed when no kind is given, stands before --python, because Blender handles its
    // arguments in order and must load the file before the script runs.
    const Case cases[] = {{"usdz", "in.usdz", true}, {"abc", "in.abc", true}, {"usda", "in.usda", true},
                          {std::nullopt, "in.blend", false}, {"blend", "in.blend", false}};
    for (const auto& c : cases) {
        auto r = convert("scene-input", c.source);
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(std::get<Bytes>(r->value), bytes_of("glTF-bytes"));
        const auto argv = lines_of(fake_.get("argv"));
        // Three fixed flags and five further arguments, whichever order those five take.
        ASSERT_EQ(argv.size(), 8u) << fake_.get("argv");
        EXPECT_EQ(std::vector<std::string>(argv.begin(), argv.begin() + 3),
                  (std::vector<std::string>{"-b", "--factory-startup", "--disable-autoexec"}));
        // The folder is already deleted by now, so its name is taken from the recorded output
        // path.
        const fs::path folder = fs::path(argv.back()).parent_path();
        EXPECT_TRUE(folder.filename().string().starts_with("quillmark-blender-" + std::to_string(::getpid()) + "-"));
        EXPECT_EQ(folder.parent_path(), tmp_);
        const std::string in = (folder / c.input).string(), script = (folder / "convert.py").string(),
                          out = (folder / "out.glb").string();
        if (c.cache)
            EXPECT_EQ(std::vector<std::string>(argv.begin() + 3, argv.end()),
                      (std::vector<std::string>{"--python", script, "--", in, out}));
        else
            EXPECT_EQ(std::vector<std::string>(argv.begin() + 3, argv.end()),
                      (std::vector<std::string>{in, "--python", script, "--", out}));
        EXPECT_EQ(fake_.get("script-seen"), c.cache ? k_cache_script_text : k_export_script_text);
        // The fake lists the folder before it writes any output, so out.glb must not appear, while
        // the log already does.
        EXPECT_EQ(lines_of(fake_.get("folder-seen")),
                  (std::vector<std::string>{"convert.py", c.input, "log.txt"}));
        EXPECT_FALSE(conversion_folders_left());
    }
}

TEST_F(BlenderFixture, RefusalsBeforeBlenderRuns) {
    auto json_call = harness_.call("blender_convert", json::Json::object());
    EXPECT_EQ(blender_convert_with(json_call, setup_).error(), "expected the file's bytes");
    // The match is exact and case-sensitive: the last one is "usd" followed by a two-byte UTF-8
    // letter and must not pass as "usd".
    for (const char* bad : {"USD", "glb", "", "fbx", "usd\xc3\xa9"})
        EXPECT_EQ(convert("x", std::string(bad)).error(), "unknown kind of file") << bad;
    // The fake answers --version without recording anything, so a missing argv shows that no
    // conversion was started.
    EXPECT_FALSE(fake_.has("argv"));
    setup_.candidates = {folder_ / "missing"};
    EXPECT_EQ(convert("x", std::nullopt).error(), "Blender is not installed");
}

TEST_F(BlenderFixture, FailuresGiveTheirReasonAndLeaveNoFolder) {
    std::string twelve;
    for (int i = 1; i <= 12; ++i) twelve += "line " + std::to_string(i) + (i % 3 == 0 ? "\n   \n" : "\n");
    struct Case {
        std::string mode, log, error;
    };
    // The first QUILLMARK_ERROR line wins over the rest of the log and is trimmed; without one the
    // end of the log is used. In the "empty" mode the fake exits 0, so an empty output file alone
    // has to count as a failure.
    const Case cases[] = {
        {"fail", "Blender starting\nQUILLMARK_ERROR   the file has no mesh in it  \nQUILLMARK_ERROR later\n",
         "Blender could not convert the file: the file has no mesh in it"},
        {"fail", twelve,
         "Blender could not convert the file: line 5\nline 6\nline 7\nline 8\nline 9\nline 10\nline 11\nline 12"},
        {"fail", "", "Blender could not convert the file: "},
        {"empty", "", "Blender could not convert the file: Error: the scene has nothing in it"},
    };
    for (const auto& c : cases) {
        fake_.put("mode", c.mode);
        fake_.put("log-lines", c.log);
        EXPECT_EQ(convert("x", "abc").error(), c.error) << c.mode << c.log;
        EXPECT_FALSE(conversion_folders_left());
    }
}

TEST_F(BlenderFixture, TheOutputLimitIsInclusive) {
    // Exactly the fixture's limit of 64 bytes passes; 65 does not.
    fake_.put("payload", std::string(64, 'g'));
    auto exact = convert("x", std::nullopt);
    ASSERT_TRUE(exact) << exact.error();
    EXPECT_EQ(std::get<Bytes>(exact->value).size(), 64u);
    fake_.put("payload", std::string(65, 'g'));
    EXPECT_EQ(convert("x", std::nullopt).error(), "the converted file is too large");
    EXPECT_FALSE(conversion_folders_left());
}

TEST_F(BlenderFixture, AtTheTimeLimitBlenderAndItsHelpersAreStopped) {
    fake_.put("mode", "hang");
    // Far below the fake's 300 second sleeps, so only the time limit can end the run.
    setup_.limits.time = std::chrono::milliseconds(700);
    EXPECT_EQ(convert("x", "usd").error(), "Blender took too long and was stopped");
    EXPECT_FALSE(conversion_folders_left());
    // The fake's background sleep is a separate process, so stopping only the shell would leave it
    // running. Its number is read from the file once that exists.
    ASSERT_TRUE(testing::eventually([&] { return fake_.has("grandchild"); }));
    const pid_t grandchild = std::stoi(fake_.get("grandchild"));
    EXPECT_TRUE(testing::eventually([&] { return process_ended(grandchild); }));
}

TEST_F(BlenderFixture, AMissingProgramIsAStartError) {
    // Goes past the search for Blender, which would have reported it as not installed, to reach
    // the failure of the start itself.
    auto r = convert_with_blender(folder_ / "gone" / "blender", std::nullopt, bytes_of("x"), {});
    EXPECT_EQ(r.error(), "could not start Blender: No such file or directory (os error 2)");
    EXPECT_FALSE(conversion_folders_left());
}

TEST_F(BlenderFixture, WithoutAWorkingSandboxBlenderDoesNotRun) {
    setup_.sandbox.program = folder_ / "no-such" / "bwrap";
    EXPECT_EQ(convert("x", std::nullopt).error(),
              "could not start Blender: the sandbox program " + setup_.sandbox.program.string() +
                  " is missing (install bubblewrap)");
    const std::string complaint = "bwrap: No permissions to create a new namespace, likely because the kernel does "
                                  "not allow non-privileged user namespaces.";
    // This sandbox program exists but exits 1 with a message, and that message must reach the
    // user. In neither case may Blender be run without the sandbox, which the missing argv shows.
    setup_.sandbox.program = fake_sandbox(folder_ / "refusing" / "bwrap", complaint);
    EXPECT_EQ(convert("x", "abc").error(), "could not start Blender: the sandbox did not start: " + complaint);
    EXPECT_FALSE(fake_.has("argv"));
    EXPECT_FALSE(conversion_folders_left());
}

// What Blender can reach inside the real sandbox, seen by a fake Blender.
TEST_F(BlenderFixture, TheSandboxShowsTheSystemAndWritesOnlyTheConversionFolder) {
    if (::access(k_sandbox_program.data(), X_OK) != 0) GTEST_SKIP() << "bubblewrap is not installed";
    // Drops the fixture's fake sandbox for the default settings.
    setup_.sandbox = {};
    // The probe's report is longer than the fixture's 64 bytes and would be refused as too large.
    setup_.limits.output_bytes = 65536;
    fake_.put("mode", "probe");
    const fs::path secret = folder_ / "private" / "secret.txt";
    fs::create_directories(secret.parent_path());
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // conversion starts.
    std::ofstream(secret) << "the user's own words";
    fake_.put("secret-path", secret.string());
    // The fake reads both paths from files beside itself, so it knows exactly where to look; a
    // refusal is then due to the sandbox and not to an unknown path.
    fake_.put("outside-folder", secret.parent_path().string());
    ::setenv("QUILLMARK_PROBE_TOKEN", "hunter2", 1);
    auto r = convert("x", std::nullopt);
    ::unsetenv("QUILLMARK_PROBE_TOKEN");
    ASSERT_TRUE(r) << r.error();
    const Bytes& out = std::get<Bytes>(r->value);
    // The probe's report comes back as the converted file. Each line is split at its first equals
    // sign.
    std::map<std::string, std::string> seen;
    for (const auto& line : lines_of(std::string(out.begin(), out.end())))
        if (auto eq = line.find('='); eq != std::string::npos) seen[line.substr(0, eq)] = line.substr(eq + 1);
    EXPECT_EQ(seen["home"], "");
    EXPECT_EQ(seen["secret"], "unreadable");
    EXPECT_EQ(seen["outside"], "refused");
    // Checked from outside as well, so the result does not rest on the probe's word alone.
    EXPECT_FALSE(fs::exists(secret.parent_path() / "written"));
    EXPECT_EQ(seen["usr"], "refused");
    EXPECT_EQ(seen["program"], "refused");
    // Only the loopback interface is there, so there is no way out to a network. The space is the
    // newline that the probe replaced.
    EXPECT_EQ(seen["net"], "lo ");
    EXPECT_LT(std::stoi(seen["processes"]), 8);
    // An all-zero mask means that the process holds no effective capabilities.
    EXPECT_EQ(seen["caps"], "0000000000000000");
    EXPECT_EQ(seen["env"].find("QUILLMARK_PROBE_TOKEN"), std::string::npos) << seen["env"];
    // Nothing of the user's files: the system, the empty home and the
    // temporary folder that leads to the conversion folder.
    for (const char* shown : {"usr", "etc", "tmp", "home", "proc", "dev"})
        EXPECT_NE((" " + seen["root"]).find(std::string(" ") + shown + " "), std::string::npos) << seen["root"];
    // The spaces on both sides make only whole names match; the one put in front covers the first
    // name in the listing.
    for (const char* hidden : {"root", "work", "var/lib", "run", "mnt", "media", "srv"})
        EXPECT_EQ((" " + seen["root"]).find(std::string(" ") + hidden + " "), std::string::npos) << seen["root"];
    EXPECT_FALSE(conversion_folders_left());
}

TEST(ConvertibleKinds, ExactNamesOnly) {
    // A .blend is convertible but has no import kind, which is what sets it apart from the cache
    // formats.
    EXPECT_FALSE(is_blender_convertible("blend")->import_kind);
    for (const char* k : {"abc", "usd", "usda", "usdc", "usdz"}) EXPECT_EQ(is_blender_convertible(k)->import_kind, k);
    for (const char* k : {"USD", "Blend", "glb", "", " abc"}) EXPECT_FALSE(is_blender_convertible(k)) << k;
}

// ----- scene set-up ---------------------------------------------------------

Bytes scene_body(std::uint32_t n, std::string_view rest) {
    std::string text(4, '\0');
    // Writes the length with its highest byte first: 12 becomes 00 00 00 0c.
    for (int i = 0; i < 4; ++i) text[i] = static_cast<char>((n >> (24 - 8 * i)) & 0xff);
    text += rest;
    return Bytes(text.begin(), text.end());
}

// The length is given because the text contains zero bytes; without it the string would end after
// five. It is a bare GLB header: magic, version 2 and a total length of 12, both numbers with the
// lowest byte first.
const std::string k_glb("glTF\x02\x00\x00\x00\x0c\x00\x00\x00", 12);

class SceneOpen : public BlenderFixture {
protected:
    // In this mode the fake only records how it was started and exits, as no output file is
    // expected.
    SceneOpen() { fake_.put("mode", "gui"); }
    fs::path scenes() const { return app_.dirs().cache / "open-in-blender"; }
    commands::CommandResult open(Bytes body) {
        auto call = harness_.call_bytes("blender_open", std::move(body));
        return blender_open_with(call, setup_);
    }
};

TEST_F(SceneOpen, TheBodyAndItsChecks) {
    // Two braces around these spaces make 8,388,608 bytes, which is still accepted; one more space
    // is refused.
    const std::string setup8(8'388'608 - 2, ' ');
    struct Case {
        Bytes body;
        std::string error;  // empty: opens
    };
    // A body is four length bytes, the scene and then the setup data. A length of 13 with 12 bytes
    // behind it is the wrong size, and an 11 byte scene is too short for a header. The setup data
    // is judged by its outer braces after trimming, not parsed, so "{not json at all}" opens while
    // "[1]" does not.
    const Case cases[] = {
        {Bytes{0, 0, 1}, "the scene was empty"},
        {scene_body(0, ""), "the scene file is the wrong size"},
        {scene_body(1, ""), "the scene file is the wrong size"},
        {scene_body(13, k_glb), "the scene file is the wrong size"},
        {scene_body(536'870'913, k_glb), "the scene file is the wrong size"},
        {scene_body(11, std::string("glTF\x02\x00\x00\x00\x0b\x00\x00", 11)), "the scene is not a .glb"},
        {scene_body(12, "GLTF" + k_glb.substr(4) + "{}"), "the scene is not a .glb"},
        {scene_body(12, k_glb), "the setup data is not valid"},
        {scene_body(12, k_glb + "[1]"), "the setup data is not valid"},
        {scene_body(12, k_glb + "{" + setup8 + "}"), ""},
        {scene_body(12, k_glb + "{" + setup8 + " }"), "the setup data is too large"},
        {scene_body(12, k_glb + "   {\"fps\": 24}\n"), ""},
        {scene_body(12, k_glb + "{not json at all}"), ""},
    };
    for (const auto& c : cases) {
        auto r = open(c.body);
        if (c.error.empty()) EXPECT_TRUE(r) << (r ? "" : r.error());
        else EXPECT_EQ(r ? "opened" : r.error(), c.error);
    }
    auto json_call = harness_.call("blender_open", json::Json::object());
    EXPECT_EQ(blender_open_with(json_call, setup_).error(), "expected the scene's bytes");
    setup_.candidates = {folder_ / "missing"};
    // The body is valid here, so the error can only come from the search for Blender.
    EXPECT_EQ(open(scene_body(12, k_glb + "{}")).error(), "Blender is not installed");
}

TEST_F(SceneOpen, WritesThePrivateFolderAndStartsBlenderInIt) {
    const std::string setup = R"({"glb":"scene.glb","fps":23.976})";
    auto r = open(scene_body(12, k_glb + setup));
    ASSERT_TRUE(r) << r.error();
    // The reply is the path of the new folder as a JSON string.
    const fs::path folder(std::get<json::Json>(r->value).get<std::string>());
    EXPECT_EQ(folder.parent_path(), scenes());
    EXPECT_TRUE(folder.filename().string().starts_with("scene-"));
    // Only the owner may enter the folder; the mask leaves out the special bits.
    EXPECT_EQ(fs::status(folder).permissions() & fs::perms(0777), fs::perms(0700));
    EXPECT_EQ(slurp(folder / "scene.glb"), k_glb);
    EXPECT_EQ(slurp(folder / "setup.json"), setup);
    EXPECT_EQ(slurp(folder / "quillmark_setup.py"), k_setup_script_text);
    EXPECT_EQ(fs::status(folder / "quillmark_setup.py").permissions() & fs::perms(0777), fs::perms(0600));
    // The command returns without waiting for Blender. The fake writes this file after argv and
    // cwd, so once it exists those two are complete.
    ASSERT_TRUE(testing::eventually([&] { return fake_.has("folder-seen"); }));
    EXPECT_EQ(lines_of(fake_.get("argv")), (std::vector<std::string>{"--python", (folder / "quillmark_setup.py").string()}));
    EXPECT_EQ(lines_of(fake_.get("cwd")), std::vector<std::string>{folder.string()});

    // Empty folders leave the application without a cache folder, and the command must then fail
    // instead of writing somewhere else.
    app_.set_dirs({});
    EXPECT_EQ(open(scene_body(12, k_glb + "{}")).error(), "no cache folder: the application has no cache folder");
}

// Sets access and modification time together, split into seconds and nanoseconds: 1.5 seconds
// becomes 1 and 500,000,000. A link would be changed itself, not its target.
void set_mtime(const fs::path& p, Clock::time_point t) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    timespec times[2];
    times[0].tv_sec = times[1].tv_sec = ns / 1'000'000'000;
    times[0].tv_nsec = times[1].tv_nsec = ns % 1'000'000'000;
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

TEST_F(SceneOpen, SceneFoldersOlderThanThreeDaysGo) {
    const auto now = Clock::now();
    const auto limit = std::chrono::seconds(259'200);
    // 259,200 seconds are three days. A folder of exactly that age stays and one a second older
    // goes; the third is old enough but lacks the "scene-" prefix, so it stays.
    const std::pair<std::string, Clock::duration> folders[] = {
        {"scene-exact", limit}, {"scene-older", limit + std::chrono::seconds(1)}, {"other-old", limit * 2}};
    for (const auto& [name, age] : folders) {
        fs::create_directories(scenes() / name);
        set_mtime(scenes() / name, now - age);
    }
    // Blender saved into this one yesterday: the folder is old, its newest file is not.
    fs::create_directories(scenes() / "scene-in-use");
    std::ofstream(scenes() / "scene-in-use" / "scene.blend") << "x";
    set_mtime(scenes() / "scene-in-use" / "scene.blend", now - std::chrono::hours(24));
    // Has to come last, because creating the file inside updates the folder's own time.
    set_mtime(scenes() / "scene-in-use", now - limit * 2);

    // The sweep runs inside the open; what it keeps is judged against its own now.
    sweep_stale_entries(scenes(), "scene-", limit, now);
    EXPECT_TRUE(fs::exists(scenes() / "scene-exact"));
    EXPECT_FALSE(fs::exists(scenes() / "scene-older"));
    EXPECT_TRUE(fs::exists(scenes() / "other-old"));
    EXPECT_TRUE(fs::exists(scenes() / "scene-in-use"));

    // Made clearly too old this time, because the open below compares against the real clock.
    set_mtime(scenes() / "scene-exact", Clock::now() - limit * 2);
    // Opening a scene must itself remove the old folder, yet still spare the one whose newest file
    // is a day old.
    ASSERT_TRUE(open(scene_body(12, k_glb + "{}")));
    EXPECT_FALSE(fs::exists(scenes() / "scene-exact"));
    EXPECT_TRUE(fs::exists(scenes() / "scene-in-use"));
}

}  // namespace
}  // namespace quill::blender::test
