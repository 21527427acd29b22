// Round-trip work files on real folders: names, kinds, the path check, the
// listing, reading back, ending and the 14-day cleanup.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstring>

#include <filesystem>
#include <fstream>

#include "command_harness.hpp"
#include "core/unique_fd.hpp"
#include "core/utf8.hpp"
#include "round_trip/kinds.hpp"
#include "round_trip/work_file_commands.hpp"
#include "round_trip/work_files.hpp"
#include "round_trip/work_names.hpp"
#include "scoped_app.hpp"
#include "temp_folder.hpp"

namespace quill::round_trip {
namespace {
namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;
using testing::slurp;

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

std::string ascii_upper_for_test(std::string_view text) {
    std::string out(text);
    // The cast to unsigned char is needed because toupper is undefined for negative values, which
    // bytes above 0x7F become where char is signed.
    for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

void write(const fs::path& p, std::string_view text = "x") {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// Sets access and modification time alike, and acts on a symlink itself instead of its target. A
// failed ASSERT returns from this helper only; the calling test goes on, though marked as failed.
void set_mtime(const fs::path& p, Clock::time_point t) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    timespec times[2];
    // Splits the nanosecond count into whole seconds and the rest: 1,500,000,000 ns becomes 1 s
    // and 500,000,000 ns.
    times[0].tv_sec = times[1].tv_sec = ns / 1'000'000'000;
    times[0].tv_nsec = times[1].tv_nsec = ns % 1'000'000'000;
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

TEST(RoundTripNames, PercentDecoding) {
    // An escape counts only with two hex digits after the percent sign, in either case; anything
    // else stays as typed, so "%41%2" gives "A%2". Bytes that don't form valid UTF-8 after
    // decoding become the replacement character, as "%FF" shows.
    const std::pair<std::string, std::string> cases[] = {
        {"photos%2FHoliday%20Pic.PNG", "photos/Holiday Pic.PNG"},
        {"a%zz.png", "a%zz.png"},
        {"x.png%4", "x.png%4"},
        {"%", "%"},
        {"100%.png", "100%.png"},
        {"%c3%A9t%C3%a9.png", "été.png"},
        {"%FF.png", "\uFFFD.png"},
        {"%41%2", "A%2"},
        {"plain.jpg", "plain.jpg"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(percent_decode_name(in), out) << in;
}

TEST(RoundTripNames, WorkFileNames) {
    const std::string long_stem(300, 's');
    // An expected nullopt means the name is refused: either its extension isn't an accepted kind
    // or nothing is left of the stem once leading dots, lock prefixes and white space are
    // stripped. Only the last path component counts, with both slashes as separators, and only the
    // extension is lower-cased.
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"photos/Holiday Pic.PNG", "Holiday Pic.png"},
        {"C:\\Users\\ann\\Photo.JPG", "Photo.jpg"},
        {"...hidden.png", "hidden.png"},
        {"~$Budget.png", "Budget.png"},  // the listing leaves lock files out
        {".~$~$.x.png", "x.png"},
        {"..\u2003.poster.png", "poster.png"},  // white space between the dots uncovers another
        {"~$ ~$ .x.png", "x.png"},
        {".png", std::nullopt},
        {"a:b*c?.jpg", "a_b_c_.jpg"},
        {"q\"<x>|.gif", "q__x__.gif"},
        {"tab\there.png", "tab_here.png"},
        {"c1\u0085x.png", "c1_x.png"},
        {"nbsp\u00a0in.png", "nbsp\u00a0in.png"},
        {long_stem + ".png", std::string(110, 's') + ".png"},
        {std::string(200, 'e').replace(0, 0, "\u00e9") + ".wav", "\u00e9" + std::string(109, 'e') + ".wav"},
        {"  .jpg", std::nullopt},
        {"x .jpg", "x.jpg"},
        {"  spaced.tiff  ", "spaced.tiff"},
        {". .blend", std::nullopt},
        {"report.txt", std::nullopt},
        {"noext", std::nullopt},
        {"dir/", std::nullopt},
        {"scene.tar.GLB", "scene.tar.glb"},
        {"  \u3000.  x.mp4", "x.mp4"},
    };
    for (const auto& [in, out] : cases) {
        auto got = work_file_name(in);
        if (out) {
            ASSERT_TRUE(got) << in << ": " << got.error();
            EXPECT_EQ(*got, *out) << in;
        } else {
            ASSERT_FALSE(got) << in << " gave " << *got;
            EXPECT_EQ(got.error(), "that kind of file can't be sent to another app") << in;
        }
    }
}

TEST(RoundTripKinds, ExtensionsCompareLowerCased) {
    // An empty extension and no extension are different results: "a." gives "", while "noext" and
    // ".png" give nullopt. Lower-casing touches ASCII letters only, so the two bytes of an
    // accented capital stay as they are, and an extension that isn't valid UTF-8 counts as none.
    const std::pair<std::string, std::optional<std::string>> extensions[] = {
        {"cut.PNG", "png"}, {".png", std::nullopt}, {"a.", ""}, {"noext", std::nullopt},
        {"/x/y/Scene.Blend", "blend"}, {"/x.y/z", std::nullopt}, {"a.b.C\xC3\x89", "c\xC3\x89"},
        {"a.\xff", std::nullopt}, {"dir/file.Mp3/", "mp3"}, {"..", std::nullopt},
    };
    for (const auto& [in, out] : extensions) EXPECT_EQ(file_extension_lower(in), out) << in;
    for (auto kind : k_round_trip_kinds) {
        // Every listed kind is tried in both cases, so a kind added to the list is covered here
        // without a new line.
        EXPECT_TRUE(is_round_trip_kind("f." + std::string(kind))) << kind;
        EXPECT_TRUE(is_round_trip_kind("F." + ascii_upper_for_test(kind))) << kind;
    }
    // The match is on the whole extension: neither a shortened "jp" nor a lengthened "pngx"
    // passes, and a bare "png" has no extension at all.
    for (const char* no : {"notes.txt", "x.jp", "x.pngx", "png", "x.mkv", "x.abc"}) EXPECT_FALSE(is_round_trip_kind(no)) << no;
}

TEST(RoundTripSizes, EmptyAndOverTwoGibRefused) {
    EXPECT_EQ(check_work_file_size(0).error(), "the file was empty");
    EXPECT_TRUE(check_work_file_size(1));
    // The limit is inclusive: exactly 2^31 bytes passes and one byte more is refused.
    EXPECT_TRUE(check_work_file_size(2'147'483'648ULL));
    EXPECT_EQ(check_work_file_size(2'147'483'649ULL).error(), "the file is too large");
}

class WorkFiles : public ::testing::Test {
protected:
    WorkFiles() : folder_("quill-rt"), app_(folder_.path()), harness_(app_) {}

    fs::path root() const { return app_.dirs().local_data / "round-trip"; }

    // Hands a refusal back as an error, so tests can compare its text. The name goes into the
    // header as given, so callers write percent escapes themselves where they want decoding.
    Result<Begun> begin(std::string_view name, std::string_view body) {
        auto call = harness_.call_bytes("round_trip_begin", bytes_of(body), {{"x-name", std::string(name)}});
        auto r = commands::round_trip_begin(call);
        if (!r) return fail(r.error());
        return json::decode<Begun>(std::get<json::Json>(r->value));
    }
    commands::CommandResult run(commands::CommandHandler h, const char* name, json::Json args) {
        auto call = harness_.call(name, std::move(args));
        return h(call);
    }
    Result<Bytes> read(const fs::path& p) {
        auto r = run(commands::round_trip_read, "round_trip_read", {{"path", p.string()}});
        if (!r) return fail(r.error());
        return std::get<Bytes>(r->value);
    }
    Result<json::Json> scan(const fs::path& p) {
        auto r = run(commands::round_trip_scan, "round_trip_scan", {{"dir", p.string()}});
        if (!r) return fail(r.error());
        return std::get<json::Json>(r->value);
    }
    Status end(const fs::path& p) {
        auto r = run(commands::round_trip_end, "round_trip_end", {{"dir", p.string()}});
        if (!r) return fail(r.error());
        // A successful end answers with JSON null, checked here so that each test that ends a
        // folder covers it.
        EXPECT_TRUE(std::get<json::Json>(r->value).is_null());
        return {};
    }

    testing::TempFolder folder_;
    shell::testing::HeadlessApp app_;
    testing::CommandHarness harness_;
};

TEST_F(WorkFiles, BeginStoresTheFileInAFreshFolderUnderTheRoot) {
    auto a = begin("photos%2FHoliday%20Pic.PNG", "picture bytes");
    ASSERT_TRUE(a) << a.error();
    const fs::path dir(a->dir), file(a->path);
    EXPECT_EQ(dir.parent_path(), root());
    const std::string name = dir.filename().string();
    ASSERT_TRUE(name.starts_with("rt-"));
    // The search starts at index 3, just past "rt-", so everything after the prefix must be a
    // digit; the next check rules out a leading zero.
    EXPECT_EQ(name.find_first_not_of("0123456789", 3), std::string::npos);
    EXPECT_NE(name[3], '0');
    EXPECT_EQ(file, dir / "Holiday Pic.png");
    EXPECT_EQ(slurp(file), "picture bytes");

    // Both names come out as "Holiday Pic.png". The second file must land in a folder of its own,
    // leaving the first one's bytes untouched.
    auto b = begin("Holiday Pic.png", "second");
    ASSERT_TRUE(b);
    EXPECT_NE(b->dir, a->dir);
    EXPECT_EQ(slurp(a->path), "picture bytes");
}

TEST_F(WorkFiles, BeginRefusals) {
    auto json_call = harness_.call("round_trip_begin", json::Json::object());
    EXPECT_EQ(commands::round_trip_begin(json_call).error(), "expected the file's bytes");
    auto no_name = harness_.call_bytes("round_trip_begin", bytes_of("x"));
    EXPECT_EQ(commands::round_trip_begin(no_name).error(), "the file has no name");
    // A header value with raw non-ASCII bytes is treated like a missing name; such names have to
    // arrive percent-encoded.
    auto not_ascii = harness_.call_bytes("round_trip_begin", bytes_of("x"), {{"x-name", "caf\xc3\xa9.png"}});
    EXPECT_EQ(commands::round_trip_begin(not_ascii).error(), "the file has no name");
    EXPECT_EQ(begin("a.png", "").error(), "the file was empty");
    EXPECT_EQ(begin("notes.txt", "x").error(), "that kind of file can't be sent to another app");
    // This decodes to ".png", which has no stem, so the refusal shows that the name is checked
    // after decoding and not before.
    EXPECT_EQ(begin("%2E%70%6E%67", "x").error(), "that kind of file can't be sent to another app");
    // Nothing was created for the refusals that came before the folder.
    EXPECT_FALSE(fs::exists(root()) && !fs::is_empty(root()));
}

TEST_F(WorkFiles, LongNamesInEveryScriptFitTheFileNameLimit) {
    // Each unit repeated well past 110 characters; the stem keeps as many
    // whole characters as fit both 110 characters and 248 bytes.
    const std::pair<std::string, std::string> cases[] = {
        {"ascii", "s"},
        {"two-byte", "\u00e9"},
        {"cjk", "\u6f22"},
        {"emoji", "\U0001F600"},
        {"combining marks", "e\u0301\u0323"},
        {"cjk with a mark", "\u6f22\u0301"},
        {"mixed", "a\u6f22\U0001F3AC"},
    };
    for (const auto& [script, unit] : cases) {
        std::string stem;
        while (utf8_char_count(stem) < 150) stem += unit;
        std::string expected;
        // Builds the expected stem one whole character at a time, stopping at whichever limit
        // comes first. Two-byte letters stop at 110 characters (220 bytes), three-byte ones at 82
        // characters (246 bytes, as another would make 249), and four-byte emoji at 62 characters
        // (exactly 248 bytes).
        for (std::size_t i = 0; i < stem.size();) {
            const auto c = decode_utf8_at(stem, i);
            // The byte limit is tested before adding, so a character is never cut in half. 248
            // bytes leave room for a seven-byte suffix such as ".blend1" within the usual 255-byte
            // limit on Linux file names.
            if (utf8_char_count(expected) == 110 || expected.size() + c.len > 248) break;
            expected += stem.substr(i, c.len);
            i += c.len;
        }
        // Calls the function beneath the command directly, so the name needs no percent-encoding
        // for a header.
        auto begun = begin_round_trip(root(), bytes_of("glTF"), stem + ".GLB");
        ASSERT_TRUE(begun) << script << ": " << begun.error();
        const fs::path file(begun->path);
        EXPECT_EQ(file.filename().string(), expected + ".glb") << script;
        EXPECT_EQ(slurp(file), "glTF") << script;
        // What Blender saves beside the work file fits as well.
        for (const char* beside : {".blend", ".blend1", ".blend@"})
            EXPECT_TRUE(std::ofstream(file.parent_path() / (expected + beside)).good()) << script << beside;
    }
}

TEST_F(WorkFiles, AFailedBeginLeavesNoFolder) {
    // Files may hold 4 bytes: writing the work file fails after its folder
    // was made.
    const auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
    rlimit old_limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    // Only the soft limit is lowered. An unprivileged process can raise it again up to the hard
    // limit, but could not undo a lowered hard limit. SIGXFSZ is ignored because its default
    // action would kill the test program; with it ignored, the write fails with an error instead.
    rlimit small = old_limit;
    small.rlim_cur = 4;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    // The limit and the signal handler are put back before any check on the result, so a failed
    // check can't leave later tests, or the test log, stuck with a 4-byte file limit.
    auto begun = begin_round_trip(root(), bytes_of("more than four bytes"), "a.png");
    ::setrlimit(RLIMIT_FSIZE, &old_limit);
    ::signal(SIGXFSZ, old_handler);
    ASSERT_FALSE(begun);
    EXPECT_FALSE(begun.error().empty());
    // The root itself stays; only the folder made for this begin is taken away again.
    ASSERT_TRUE(fs::is_directory(root()));
    EXPECT_TRUE(fs::is_empty(root()));
}

TEST_F(WorkFiles, StaleFoldersGoAfterFourteenDaysOfTheirNewestTime) {
    fs::create_directories(root());
    const auto now = Clock::now();
    // 14 days of 86,400 seconds each.
    const auto limit = std::chrono::seconds(1'209'600);
    struct Case {
        std::string name;
        Clock::duration folder_age;
        std::optional<Clock::duration> file_age;  // a file inside, edited then
        bool stays;
    };
    // The age is counted from the newer of the folder's own time and its file's. Exactly 14 days
    // still stays, one second more goes. For rt-3 the newest time is the folder's, one second past
    // the limit, so it goes; for rt-4 the file's 48 hours outweigh the folder's 42 days.
    const Case cases[] = {
        {"rt-1", limit, std::nullopt, true},
        {"rt-2", limit + std::chrono::seconds(1), std::nullopt, false},
        {"rt-3", limit + std::chrono::seconds(1), limit + std::chrono::seconds(5), false},
        // Edited in place two days ago: the folder itself is old, its file is not.
        {"rt-4", limit * 3, std::chrono::hours(48), true},
        {"rt-5", -std::chrono::hours(1), std::nullopt, true},  // in the future
        {"other", limit * 3, std::nullopt, true},
    };
    for (const auto& c : cases) {
        const fs::path dir = root() / c.name;
        fs::create_directories(dir);
        if (c.file_age) {
            write(dir / "work.png");
            set_mtime(dir / "work.png", now - *c.file_age);
        }
        // The folder's time has to be set last, because creating a file inside updates it and
        // would make every such folder look fresh.
        set_mtime(dir, now - c.folder_age);
    }
    // The prefix decides, not the type: a stale plain file named "rt-..." is swept like a folder,
    // while picked-apps.json stays however old it is.
    write(root() / "rt-file");
    set_mtime(root() / "rt-file", now - limit * 2);
    write(root() / "picked-apps.json", "[]");
    set_mtime(root() / "picked-apps.json", now - limit * 2);

    // The same `now` that set the times is passed in, so the case lying exactly on the limit
    // doesn't depend on how long the test takes.
    remove_stale_work_folders(root(), now);
    for (const auto& c : cases) EXPECT_EQ(fs::exists(root() / c.name), c.stays) << c.name;
    EXPECT_FALSE(fs::exists(root() / "rt-file"));
    EXPECT_TRUE(fs::exists(root() / "picked-apps.json"));

    // A begin sweeps too.
    fs::create_directories(root() / "rt-9");
    // The command takes no time from the test, so this folder is put well past the limit, at 28
    // days, instead of near it.
    set_mtime(root() / "rt-9", Clock::now() - limit * 2);
    ASSERT_TRUE(begin("a.png", "x"));
    EXPECT_FALSE(fs::exists(root() / "rt-9"));
}

TEST_F(WorkFiles, ReadBringsBackFilesInsideTheRootOnly) {
    auto a = begin("cut.png", "first");
    auto b = begin("other.png", "second");
    ASSERT_TRUE(a && b);
    const fs::path dir(a->dir);
    fs::create_directories(folder_ / "outside");
    write(folder_ / "outside" / "secret.png", "secret");
    // Links are judged by where they lead: this one leaves the root and is refused, while the next
    // leads to another work folder under the same root and can be read.
    fs::create_symlink(folder_ / "outside" / "secret.png", dir / "leak.png");
    fs::create_symlink(b->path, dir / "sibling.png");
    write(dir / "notes.txt", "n");
    // The name has an accepted extension, so only the check that the path is a regular file can
    // refuse it.
    fs::create_directories(dir / "folder.png");

    EXPECT_EQ(read(a->path).value(), bytes_of("first"));
    EXPECT_EQ(read(dir / "sibling.png").value(), bytes_of("second"));
    EXPECT_EQ(read(dir / "leak.png").error(), "that path is not a round-trip file");
    EXPECT_EQ(read(folder_ / "outside" / "secret.png").error(), "that path is not a round-trip file");
    // Resolves to the root's parent: up twice from the work folder, down into round-trip and up
    // once more. Comparing the unresolved text would find the root at its start and let it
    // through.
    EXPECT_EQ(read(dir / ".." / ".." / "round-trip" / "..").error(), "that path is not a round-trip file");
    EXPECT_EQ(read(root()).error(), "that path is not a round-trip file");
    EXPECT_EQ(read(dir / "gone.png").error(), "that file is not there any more");
    EXPECT_EQ(read(dir / "notes.txt").error(), "that kind of file can't be brought back");
    EXPECT_EQ(read(dir / "folder.png").error(), "that is not a file");
    auto json_read = run(commands::round_trip_read, "round_trip_read", json::Json::object());
    EXPECT_EQ(json_read.error(), "invalid args `path` for command `round_trip_read`: command round_trip_read missing required key path");

    // Over 2 GiB (a sparse file): refused before anything is read.
    {
        // ftruncate sets the length to 2^31 + 1 without writing data, so the file takes almost no
        // disk space. The inner scope closes the descriptor before the read below.
        UniqueFd fd(::open((dir / "huge.wav").c_str(), O_WRONLY | O_CREAT, 0644));
        ASSERT_EQ(::ftruncate(fd.get(), 2'147'483'649LL), 0);
    }
    EXPECT_EQ(read(dir / "huge.wav").error(), "the saved file is too large to bring back");
}

TEST_F(WorkFiles, ALargeFileComesBackByteForByte) {
    // Past the size read into huge pages, with an end that is not on a page
    // boundary and a pattern that shows any byte out of place.
    const std::size_t size = (70u << 20) + 4097;
    std::string body(size, '\0');
    std::uint64_t x = 0x9e3779b97f4a7c15ull;
    for (std::size_t i = 0; i < size; ++i) {
        // The multiplication wraps modulo 2^64, which is well defined for unsigned types, and
        // gives the same bytes on every run. The top byte is used because the low bits of such a
        // generator repeat after short cycles.
        x = x * 6364136223846793005ull + 1442695040888963407ull;
        body[i] = static_cast<char>(x >> 56);
    }
    auto a = begin("clip.mp4", body);
    ASSERT_TRUE(a) << a.error();
    auto back = read(a->path);
    ASSERT_TRUE(back) << back.error();
    ASSERT_EQ(back->size(), size);
    // The sizes are known to match by now, so comparing size bytes stays within both buffers, and
    // a mismatch doesn't print 70 MiB into the log.
    EXPECT_EQ(std::memcmp(back->data(), body.data(), size), 0);
}

TEST_F(WorkFiles, ScanListsWorkFilesNewestFirst) {
    auto a = begin("cut.png", "12345");
    ASSERT_TRUE(a);
    const fs::path dir(a->dir);
    // Differs from the work file only in case, so on a case-sensitive file system it is a second
    // file and must be listed with its own spelling.
    write(dir / "cut.PNG", "abc");
    write(dir / "b-same.jpg", "b");
    write(dir / "a-same.jpg", "a");
    // From here on come entries that must not be listed: a lock file, a hidden file, an extension
    // that isn't accepted, a folder named like a picture, and a link, even though its target is in
    // the same folder.
    write(dir / "~$report.pdf");
    write(dir / ".cache.png");
    write(dir / "notes.txt");
    fs::create_directories(dir / "sub.png");
    fs::create_symlink(dir / "cut.png", dir / "link.png");
    const auto now = Clock::now();
    // Times are set after all the writing, since a later write would replace them. The two "same"
    // files share one time and were created b first, so their order in the result shows that ties
    // are settled by name.
    set_mtime(dir / "cut.png", now - std::chrono::seconds(30));
    set_mtime(dir / "cut.PNG", now - std::chrono::seconds(10));
    set_mtime(dir / "a-same.jpg", now - std::chrono::seconds(20));
    set_mtime(dir / "b-same.jpg", now - std::chrono::seconds(20));

    auto listed = scan(dir);
    ASSERT_TRUE(listed) << listed.error();
    std::vector<std::string> names;
    for (const auto& f : *listed) names.push_back(f["name"]);
    EXPECT_EQ(names, (std::vector<std::string>{"cut.PNG", "a-same.jpg", "b-same.jpg", "cut.png"}));
    const auto& last = listed->back();
    // Compares the serialized text, so an extra or missing key fails too. The size is the 5 bytes
    // of "12345", and the modified time is in whole milliseconds since the epoch.
    EXPECT_EQ(last.dump(), json::Json({{"name", "cut.png"}, {"path", (dir / "cut.png").string()}, {"size", 5},
                                       {"modified", std::chrono::duration_cast<std::chrono::milliseconds>(
                                                        (now - std::chrono::seconds(30)).time_since_epoch())
                                                        .count()}})
                               .dump());

    EXPECT_EQ(scan(dir / "cut.png").error(), "that is not a round-trip folder");
    // The root holds the work folders but isn't one, so listing it is refused with the same text
    // as a path outside it.
    EXPECT_EQ(scan(root()).error(), "that path is not a round-trip file");
    EXPECT_EQ(scan(dir / "nope").error(), "that file is not there any more");
    fs::create_directories(dir / "empty");
    // An empty folder gives an empty array, not an error. It also lies one level below the work
    // folder: scan accepts that depth, where end insists on a folder directly under the root.
    EXPECT_EQ(scan(dir / "empty").value(), json::Json::array());
}

TEST_F(WorkFiles, EndRemovesOnlyWorkFoldersDirectlyUnderTheRoot) {
    auto a = begin("cut.png", "x");
    ASSERT_TRUE(a);
    const fs::path dir(a->dir);
    fs::create_directories(folder_ / "outside" / "deep");
    write(folder_ / "outside" / "deep" / "keep.png");
    // Puts a link to an outside folder in the one to be deleted. Removal must drop the link
    // without following it, which keep.png proves at the end.
    fs::create_directory_symlink(folder_ / "outside", dir / "to-outside");
    fs::create_directories(dir / "one" / "two");
    write(root() / "picked-apps.json", R"(["/usr/bin/gimp"])");

    EXPECT_EQ(end(root()).error(), "that path is not a round-trip file");
    // Paths below a work folder are inside the root, so they pass the path check and are refused
    // for their depth, at one level down as well as two.
    EXPECT_EQ(end(dir / "one" / "two").error(), "that is not a round-trip folder");
    EXPECT_EQ(end(dir / "one").error(), "that is not a round-trip folder");
    // A file directly under the root is refused, never deleted.
    EXPECT_EQ(end(root() / "picked-apps.json").error(), "Not a directory (os error 20)");
    EXPECT_EQ(slurp(root() / "picked-apps.json"), R"(["/usr/bin/gimp"])");
    // A link directly under the root resolves outside it.
    fs::create_directory_symlink(folder_ / "outside", root() / "rt-link");
    // The link's own name and place look right, but its target is what gets checked, so the folder
    // it points to can't be ended through it.
    EXPECT_EQ(end(root() / "rt-link").error(), "that path is not a round-trip file");

    ASSERT_TRUE(end(dir));
    EXPECT_FALSE(fs::exists(dir));
    EXPECT_TRUE(fs::exists(folder_ / "outside" / "deep" / "keep.png"));
    // Ending twice is an error and not a silent success: the path no longer exists, so it can't be
    // resolved.
    EXPECT_EQ(end(dir).error(), "that file is not there any more");
}

TEST_F(WorkFiles, NoLocalDataFolder) {
    // Empty dirs leave no place for the root. Scan reports this even for /tmp, which exists, so
    // the missing root is noticed before the path is judged.
    app_.set_dirs({});
    EXPECT_EQ(begin("a.png", "x").error(), "no local data folder");
    EXPECT_EQ(scan("/tmp").error(), "no local data folder");
}

}  // namespace
}  // namespace quill::round_trip
