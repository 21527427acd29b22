// Companion files beside a published video, on real files through the real
// grant logic.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <thread>

#include "command_harness.hpp"
#include "core/unique_fd.hpp"
#include "lib/catalogue.hpp"
#include "publish_beside/free_name.hpp"
#include "publish_beside/header_text.hpp"
#include "publish_beside/publish_commands.hpp"
#include "publish_beside/publish_target.hpp"
#include "scoped_app.hpp"
#include "temp_home.hpp"

namespace quill::publish_beside {
namespace {
namespace fs = std::filesystem;
using testing::ScopedApp;
using testing::slurp;
using testing::TempHome;
using commands::CommandResult;

// Hidden files are listed too, so a temporary left behind shows up in a comparison. The set makes
// the result independent of the order in which the folder is read.
std::set<std::string> names_in(const fs::path& dir) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
    return out;
}

// Decoding gives the whole text or nothing, and an empty text is a valid result, distinct from a
// failure. A decoded slash or a path comes through unchanged, so checks of a name have to run on
// the decoded text. %C3 announces a second byte that %28 cannot be.
TEST(PercentDecodeUtf8, EveryPercentNeedsTwoDigitsAndTheResultUtf8) {
    struct Case {
        std::string text;
        std::optional<std::string> decoded;
    };
    const Case cases[] = {
        {"cover%20art.PNG", "cover art.PNG"},
        {"plain.srt", "plain.srt"},
        {"%C3%A9t%c3%a9.vtt", "été.vtt"},
        {"%2Fetc%2fpasswd", "/etc/passwd"},
        {"", ""},
        {"100%", std::nullopt},
        {"a%2", std::nullopt},
        {"%zz.png", std::nullopt},
        {"%C3%28.png", std::nullopt},  // not UTF-8
        {"%ED%A0%80", std::nullopt},   // a surrogate
    };
    for (const auto& c : cases) EXPECT_EQ(percent_decode_utf8(c.text), c.decoded) << c.text;
}

// The limit is 200 bytes, not characters: 196 plus the four of the extension. Control characters
// are refused, including U+0085, which takes two bytes in UTF-8, while the no-break space U+00A0
// passes. A space may stand inside a name but not at its end.
TEST(PublishNames, PlainNamesOnly) {
    struct Case {
        std::string name;
        bool plain;
    };
    const Case cases[] = {
        {std::string(196, 'n') + ".srt", true},   // 200 bytes
        {std::string(197, 'n') + ".srt", false},  // 201 bytes
        {"", false},
        {".hidden.srt", false},
        {"captions.srt ", false},
        {"a/b.srt", false},
        {"a\\b.srt", false},
        {"a\tb.srt", false},
        {"a\x7f.srt", false},
        {"a\u0085.srt", false},
        {"a\u00a0b.srt", true},
        {"a\"b.srt", false},
        {"a:b.srt", false},
        {"a*b?.srt", false},
        {"<a>|.srt", false},
        {"été (2).srt", true},
    };
    for (const auto& c : cases) EXPECT_EQ(is_plain_file_name(c.name), c.plain) << c.name;
}

// The last extension decides, so a.png.txt is no picture. A name that is nothing but a dot and
// letters, such as .mp4, has no extension.
TEST(PublishNames, KindsCompareWithoutCase) {
    struct Case {
        std::string path;
        bool video, companion;
    };
    const Case cases[] = {
        {"/v/a.mp4", true, false}, {"/v/a.MP4", true, false},   {"/v/a.webm", true, false},
        {"/v/a.Mov", true, false}, {"/v/a.m4v", true, false},   {"/v/a.mkv", true, false},
        {"/v/a.avi", false, false}, {"/v/.mp4", false, false},  {"/v/mp4", false, false},
        {"/v/a.srt", false, true}, {"/v/a.VTT", false, true},   {"/v/a.jpeg", false, true},
        {"/v/a.JPG", false, true}, {"/v/a.png", false, true},   {"/v/a.txt", false, false},
        {"/v/a.png.txt", false, false}, {"/v/a.", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(has_extension_in(c.path, k_video_kinds), c.video) << c.path;
        EXPECT_EQ(has_extension_in(c.path, k_companion_kinds), c.companion) << c.path;
    }
}

// Candidate 1 is the name itself; later numbers go in front of the last dot. Without an extension,
// or with a leading dot alone, the number goes to the end.
TEST(FreeName, CandidatesOfTheSeries) {
    EXPECT_EQ(candidate_name("subtitles.srt", 1), "subtitles.srt");
    EXPECT_EQ(candidate_name("subtitles.srt", 2), "subtitles (2).srt");
    EXPECT_EQ(candidate_name("a.b.png", 100), "a.b (100).png");
    EXPECT_EQ(candidate_name("noext", 3), "noext (3)");
    EXPECT_EQ(candidate_name(".srt", 2), ".srt (2)");
}

// The parameter is the second field of WriteHooks: true for a hidden temporary, false for an
// unnamed one, and the tests run with both. `t` is declared before `dir`, which is built from its
// path.
class FreeNameWrite : public ::testing::TestWithParam<bool> {
protected:
    FreeNameWrite() : dir(t.home() / "Videos") { fs::create_directories(dir); }
    WriteHooks hooks() const { return WriteHooks{{}, GetParam()}; }
    // The folder is opened anew for each write, so a test may delete and recreate it in between,
    // and two threads share no descriptor.
    Result<std::string> write(std::string_view name, std::string_view bytes) {
        UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        return write_under_free_name(fd.get(), name,
                                     {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}, hooks());
    }
    TempHome t;
    fs::path dir;
};

TEST_P(FreeNameWrite, TakesTheFirstFreeNameAndLeavesExistingFilesAlone) {
    TempHome::write(dir / "captions.srt", "first");
    TempHome::write(dir / "captions (2).srt", "second");
    auto used = write("captions.srt", "third");
    ASSERT_TRUE(used) << used.error();
    EXPECT_EQ(*used, "captions (3).srt");
    EXPECT_EQ(slurp(dir / "captions.srt"), "first");
    EXPECT_EQ(slurp(dir / "captions (2).srt"), "second");
    EXPECT_EQ(slurp(dir / "captions (3).srt"), "third");
    EXPECT_EQ(names_in(dir), (std::set<std::string>{"captions.srt", "captions (2).srt", "captions (3).srt"}));
    // A dangling link takes its name as well: it is never followed.
    fs::create_symlink(t.home() / "nowhere.png", dir / "still.png");
    EXPECT_EQ(write("still.png", "p").value_or("?"), "still (2).png");
    // fs::exists follows links, so it would be true had the write gone through still.png and
    // created the link's target.
    EXPECT_FALSE(fs::exists(t.home() / "nowhere.png"));
}

TEST_P(FreeNameWrite, AllHundredTakenGivesNoFreeName) {
    // Each file holds its own number, so the loop at the end shows that no candidate was
    // overwritten once the names ran out.
    for (int n = 1; n <= k_max_candidates; ++n) TempHome::write(dir / candidate_name("c.vtt", n), std::to_string(n));
    auto used = write("c.vtt", "new");
    ASSERT_FALSE(used);
    EXPECT_EQ(used.error(), "no free file name");
    EXPECT_EQ(names_in(dir).size(), 100u);  // no temporary left behind
    for (int n = 1; n <= k_max_candidates; ++n) EXPECT_EQ(slurp(dir / candidate_name("c.vtt", n)), std::to_string(n));
}

TEST_P(FreeNameWrite, TwoWritersOfOneNameGetTwoFiles) {
    // Repeated because the threads meet at a different point from round to round. Which one gets
    // the plain name is open, so the names are compared as a set; the contents then show that
    // neither writer touched the other's file. Each thread assigns its own result, read after the
    // joins.
    for (int round = 0; round < 20; ++round) {
        fs::remove_all(dir);
        fs::create_directories(dir);
        Result<std::string> a = fail(""), b = fail("");
        std::thread ta([&] { a = write("captions.srt", "from a"); });
        std::thread tb([&] { b = write("captions.srt", "from b"); });
        ta.join();
        tb.join();
        ASSERT_TRUE(a && b);
        EXPECT_EQ((std::set<std::string>{*a, *b}), (std::set<std::string>{"captions.srt", "captions (2).srt"}));
        EXPECT_EQ(slurp(dir / *a), "from a");
        EXPECT_EQ(slurp(dir / *b), "from b");
    }
}

// The write fails midway (past the first half, before the name is given)
// under a file-size limit in a child process, which binds root as well as
// anyone: no part of the file and no temporary is left.
TEST_P(FreeNameWrite, AFailureLeavesNothing) {
    int report[2];
    ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // Assertions in the child would not reach the parent's test run, so the result goes back as
    // text through the pipe, which the file-size limit does not affect. _exit runs no destructors,
    // so the child's copy of the fixture cannot clean up the folder the parent still examines.
    // Exit code 2 means the limit could not be set, 3 that the report was not sent whole.
    if (child == 0) {
        ::close(report[0]);
        ::signal(SIGXFSZ, SIG_IGN);  // the write then fails with EFBIG instead of ending the process
        const rlimit limit{4096, 4096};
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(2);
        const auto used = write("captions.srt", std::string(64 * 1024, 'x'));
        const std::string text = used ? "written as " + *used : used.error();
        const bool sent = ::write(report[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
        ::_exit(sent ? 0 : 3);
    }
    ::close(report[1]);
    std::string text;
    char chunk[256];
    // Reads until end of file, which comes once no write end is open; the parent has to close its
    // own copy first or this would wait forever.
    for (ssize_t n; (n = ::read(report[0], chunk, sizeof chunk)) > 0;) text.append(chunk, static_cast<std::size_t>(n));
    ::close(report[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(text, "could not write the file: File too large (os error 27)");
    EXPECT_TRUE(names_in(dir).empty());
}

// A folder that refuses new files, where the file mode binds this user.
TEST_P(FreeNameWrite, AReadOnlyFolderLeavesNothing) {
    fs::permissions(dir, fs::perms::owner_read | fs::perms::owner_exec);
    if (::access(dir.c_str(), W_OK) == 0) GTEST_SKIP() << "the file mode does not bind this user";
    auto used = write("captions.srt", "x");
    // Write permission is restored before the assertions, since a failed ASSERT returns at once
    // and would leave a folder that cannot be emptied.
    fs::permissions(dir, fs::perms::owner_all);
    ASSERT_FALSE(used);
    EXPECT_EQ(used.error(), "could not write the file: Permission denied (os error 13)");
    EXPECT_TRUE(names_in(dir).empty());
}

INSTANTIATE_TEST_SUITE_P(Temporaries, FreeNameWrite, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Hidden" : "Unnamed"; });

// A command run against an app whose one grant is the file trailer.MP4; its folder is not granted.
// The members depend on each other in order: the app takes a path from `t`, and the harness takes
// the app.
class PublishCommand : public ::testing::Test {
protected:
    PublishCommand() : app(t.root() / "unused"), harness(app) {
        app.set_dirs(t.dirs());
        videos = t.home() / "Videos";
        video = TempHome::write(videos / "trailer.MP4", "video bytes");
        app.scope().allow_file(video);
    }
    CommandResult run(Bytes body, const commands::Headers& headers, const PublishHooks& hooks = {}) {
        auto call = harness.call_bytes("publish_write_beside", std::move(body), headers);
        return publish_write_beside_with(call, hooks);
    }
    CommandResult run(std::string_view body, const std::string& video_header, const std::string& name_header) {
        return run(Bytes(body.begin(), body.end()), {{"x-video", video_header}, {"x-name", name_header}});
    }
    // Turns success and failure into one string, so a table can hold both. A written file gives
    // the name it got, which may differ from the one asked for.
    static std::string outcome(const CommandResult& r) {
        if (!r) return "error: " + r.error();
        return std::get<commands::Json>(r->value).get<std::string>();
    }
    TempHome t;
    ScopedApp app;
    testing::CommandHarness harness;
    fs::path videos, video;
};

TEST_F(PublishCommand, ChecksInTheirOrder) {
    TempHome::write(videos / "clip.avi", "avi");
    app.scope().allow_file(videos / "clip.avi");
    fs::create_directories(videos / "folder.mp4");
    // Grants the folder's entries so that the rows for gone.mp4 and folder.mp4 pass the grant
    // check and fail at the next one. clip.avi is granted as well, so its refusal comes from its
    // kind; other.mp4 exists but has no grant.
    app.scope().allow_directory(videos, false);
    TempHome::write(t.home() / "Other" / "other.mp4", "v");
    const std::string v = video.native();
    struct Case {
        std::string video, name, expected;
    };
    // A header that cannot be decoded is reported as missing. An encoded zero byte is refused
    // although the text ends in .mp4, and x%2Fy.srt shows that the name is checked after decoding.
    const Case cases[] = {
        {v, "cover%20art.PNG", "cover art.PNG"},
        {v, "100%", "error: missing x-name"},
        {v, "%C3%28.srt", "error: missing x-name"},
        {"%zz", "a.srt", "error: missing x-video"},
        {"relative/trailer.mp4", "a.srt", "error: that is not a video the app saved"},
        {(videos / "clip.avi").native(), "a.srt", "error: that is not a video the app saved"},
        {v + "%00.mp4", "a.srt", "error: that is not a video the app saved"},
        {(t.home() / "Other" / "other.mp4").native(), "a.srt", "error: that video was not chosen in this app"},
        {(videos / "gone.mp4").native(), "a.srt", "error: the video is not there"},
        {(videos / "folder.mp4").native(), "a.srt", "error: the video is not there"},
        {v, ".hidden.srt", "error: that is not a file name this can write"},
        {v, "x%2Fy.srt", "error: that is not a file name this can write"},
        {v, "notes.txt", "error: only captions and pictures are written beside a video"},
    };
    for (const auto& c : cases) EXPECT_EQ(outcome(run("bytes", c.video, c.name)), c.expected) << c.video << " " << c.name;
    EXPECT_EQ(slurp(videos / "cover art.PNG"), "bytes");
}

TEST_F(PublishCommand, BodySizeAndShape) {
    const commands::Headers headers{{"x-video", video.native()}, {"x-name", "still.png"}};
    // The limit itself is accepted, and one byte more gets the same message as an empty body.
    // still.png is taken from here on, so a later write by mistake would appear as a second file
    // in the listing at the end.
    EXPECT_EQ(outcome(run(Bytes(k_max_companion_bytes, 7), headers)), "still.png");
    EXPECT_EQ(fs::file_size(videos / "still.png"), k_max_companion_bytes);
    EXPECT_EQ(outcome(run(Bytes(k_max_companion_bytes + 1, 7), headers)), "error: that file is empty or too large");
    EXPECT_EQ(outcome(run(Bytes{}, headers)), "error: that file is empty or too large");
    EXPECT_EQ(outcome(run(Bytes{1}, {{"x-name", "still.png"}})), "error: missing x-video");
    EXPECT_EQ(outcome(run(Bytes{1}, {{"x-video", video.native()}, {"x-name", "st\u00e9ll.png"}})),
              "error: missing x-name");  // not visible ASCII before decoding
    auto json = harness.call("publish_write_beside", {{"bytes", "no"}}, headers);
    EXPECT_EQ(outcome(publish_write_beside_with(json, {})), "error: expected the file's bytes");
    EXPECT_EQ(names_in(videos), (std::set<std::string>{"trailer.MP4", "still.png"}));
}

TEST_F(PublishCommand, NeverWhereThePageIsForbidden) {
    app.scope().forbid_file(videos / "captions.srt");
    EXPECT_EQ(outcome(run("x", video.native(), "captions.srt")), "error: the page may not write there");

    // The folder swapped for a link into a forbidden folder after the
    // checks: the open folder's real path is checked again.
    const fs::path vault = t.home() / "Private";
    fs::create_directories(vault);
    app.scope().forbid_directory(vault, true);
    PublishHooks hooks;
    // before_pin runs between the path checks and the opening of the folder. By then the path has
    // been approved, yet it now leads to the vault; without the second check the file would be
    // written there.
    hooks.before_pin = [&] {
        fs::rename(videos, t.home() / "Videos-old");
        fs::create_directory_symlink(vault, videos);
    };
    EXPECT_EQ(outcome(run(Bytes{1, 2}, {{"x-video", video.native()}, {"x-name", "still.png"}}, hooks)),
              "error: the page may not write there");
    EXPECT_TRUE(names_in(vault).empty());
}

// A video named through a link elsewhere: the grant holds for the file the
// link leads to, and the companion goes beside that file, not the link.
TEST_F(PublishCommand, AVideoReachedThroughALinkGetsItsCompanionBesideTheFile) {
    const fs::path elsewhere = t.home() / "Elsewhere";
    fs::create_directories(elsewhere);
    fs::create_symlink(video, elsewhere / "link.mp4");
    // The link was never granted itself; it passes because it resolves to the granted video. The
    // empty result in Elsewhere shows that the folder was taken from the resolved path.
    EXPECT_EQ(outcome(run("captions", (elsewhere / "link.mp4").native(), "captions.srt")), "captions.srt");
    EXPECT_EQ(slurp(videos / "captions.srt"), "captions");
    EXPECT_EQ(names_in(elsewhere), (std::set<std::string>{"link.mp4"}));

    // The folder of the file decides what is forbidden, not the link's.
    app.scope().forbid_file(videos / "still.png");
    EXPECT_EQ(outcome(run("x", (elsewhere / "link.mp4").native(), "still.png")), "error: the page may not write there");
    EXPECT_EQ(names_in(elsewhere), (std::set<std::string>{"link.mp4"}));
}

TEST_F(PublishCommand, TheCatalogueRowWritesBesideTheVideo) {
    const auto* row = commands::find_command("publish_write_beside");
    ASSERT_TRUE(row);
    EXPECT_EQ(row->kind, commands::Kind::async);
    TempHome::write(videos / "captions.srt", "kept");
    auto call = harness.call_bytes("publish_write_beside", Bytes{'n', 'e', 'w'},
                                   {{"x-video", video.native()}, {"x-name", "captions.srt"}});
    // Calls the handler through its row, without hooks, so this covers the link from the command's
    // name to the code that the other tests call directly. The name already taken shows that the
    // reply carries the name really used.
    EXPECT_EQ(outcome(row->handler(call)), "captions (2).srt");
    EXPECT_EQ(slurp(videos / "captions.srt"), "kept");
    EXPECT_EQ(slurp(videos / "captions (2).srt"), "new");
}

}  // namespace
}  // namespace quill::publish_beside
