/*
 * Pins down the path, name and hash helpers that a folder move relies on. The text rules run as
 * tables of input and expected result, including the exact error messages, and need no files. The
 * hash and free-name tests work on real files in a temporary folder of their own, so no state
 * passes from one test to another. The free-name test does depend on its own order of steps, since
 * each expectation builds on the files written before it.
 */
#include <gtest/gtest.h>

#include <openssl/sha.h>

#include "core/hex.hpp"
#include "folder_sync_migrate/marker_store.hpp"
#include "folder_sync_migrate/move_copy.hpp"
#include "folder_sync_migrate/move_paths.hpp"
#include "temp_tree.hpp"

namespace quill::folder_sync_migrate {
namespace {
using namespace testing;

struct PathCase {
    std::string text;
    std::string expected;  // the result, or the error message
    bool ok;
};

// Repeated slashes, trailing slashes and a "." after the first part are dropped, but a leading "."
// is refused. ".." is refused wherever it stands as a whole part, even in "a/../b", where it would
// cancel out; "a..b" is an ordinary name. Slashes alone count as empty, not unsafe. The NUL case
// passes its length, 4, because the literal would otherwise end at "a".
TEST(SafeRelativePath, Table) {
    const PathCase cases[] = {
        {"a", "a", true},
        {"a/b", "a/b", true},
        {"a//b/", "a/b", true},
        {"a/b///", "a/b", true},
        {"a/./b", "a/b", true},
        {"a/.", "a", true},
        {"Shots/take 1.mov", "Shots/take 1.mov", true},
        {"...", "...", true},
        {".hidden/x", ".hidden/x", true},
        {"a..b/c", "a..b/c", true},
        {"", "empty path", false},
        {"/", "empty path", false},
        {"///", "empty path", false},
        {"./a", "unsafe path: ./a", false},
        {"./a/b", "unsafe path: ./a/b", false},
        {".", "unsafe path: .", false},
        {"../a", "unsafe path: ../a", false},
        {"a/../b", "unsafe path: a/../b", false},
        {"a/..", "unsafe path: a/..", false},
        {"a/../", "unsafe path: a/../", false},
        {"/a", "unsafe path: /a", false},
        {"/a/b/", "unsafe path: /a/b/", false},
        {"//a", "unsafe path: //a", false},
        {std::string("a\0/b", 4), "unsafe path: " + std::string("a\0/b", 4), false},
    };
    for (const auto& c : cases) {
        auto r = safe_relative_path(c.text);
        if (c.ok) {
            // ASSERT ends the test here, so the result is not dereferenced when it holds an error.
            ASSERT_TRUE(r) << c.text << ": " << r.error();
            EXPECT_EQ(*r, c.expected) << c.text;
        } else {
            ASSERT_FALSE(r) << c.text << " gave " << *r;
            EXPECT_EQ(r.error(), c.expected) << c.text;
        }
    }
}

// Ids of 1 to 128 characters pass. The 129-character one, dots, slashes, spaces, non-ASCII bytes
// and an embedded NUL fail.
TEST(ProjectId, Table) {
    const std::pair<std::string, bool> cases[] = {
        {"", false},
        {"a", true},
        {"Project_1-b", true},
        {std::string(128, 'x'), true},
        {std::string(127, 'x') + "_", true},
        {std::string(129, 'x'), false},
        {"a.b", false},
        {"a/b", false},
        {"..", false},
        {"a b", false},
        {"caf\xc3\xa9", false},
        {std::string("a\0", 2), false},
    };
    for (const auto& [id, ok] : cases) {
        EXPECT_EQ(valid_project_id(id), ok) << id.size() << " chars: " << id;
        // Each id goes through both functions, so the validity check and the path builder can't
        // come to disagree about what is accepted.
        auto path = move_marker_path("/m", id);
        if (ok) {
            ASSERT_TRUE(path);
            EXPECT_EQ(*path, std::filesystem::path("/m") / (id + ".json"));
        } else {
            ASSERT_FALSE(path);
            EXPECT_EQ(path.error(), "bad project id");
        }
    }
}

TEST(PathHelpers, SlashPathAndTempName) {
    // The root, "." and ".." are left out rather than resolved: b stays, giving "a/b/c" and not
    // "a/c".
    EXPECT_EQ(slash_path("/a/./b/../c"), "a/b/c");
    EXPECT_EQ(slash_path("x/y"), "x/y");
    // A byte that isn't valid UTF-8 becomes U+FFFD, written here as its three bytes.
    EXPECT_EQ(slash_path(std::string("bad\xff.txt")), "bad\xef\xbf\xbd.txt");
    EXPECT_EQ(move_temp_path("Shots/a.mov"), std::filesystem::path("Shots/.a.mov.quillmark-migrate"));
    EXPECT_EQ(move_temp_path("a.mov"), std::filesystem::path(".a.mov.quillmark-migrate"));
    EXPECT_EQ(move_temp_name(""), ".file.quillmark-migrate");

    EXPECT_EQ(move_temp_name("bad\xff"), ".bad\xef\xbf\xbd.quillmark-migrate");
}

TEST(PathHelpers, ModifiedTime) {
    struct stat st{};
    st.st_mtim = {1700000000, 123456789};
    auto t = modified_time_of(st);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->seconds, 1700000000u);
    EXPECT_EQ(t->nanoseconds, 123456789u);
    // A time before 1970 gives no value rather than wrapping round to a huge unsigned count.
    st.st_mtim = {-1, 0};
    EXPECT_FALSE(modified_time_of(st));
}

TEST(HashFile, MatchesSha256AcrossBlockBoundaries) {
    TempFolder dir;
    write_file(dir / "abc", "abc");
    auto abc = hash_file(dir / "abc");
    ASSERT_TRUE(abc);
    EXPECT_EQ(abc->bytes, 3u);
    // This digest and the empty file's are fixed text, so they check the hash without computing it
    // a second time.
    EXPECT_EQ(abc->hex, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

    write_file(dir / "empty", "");
    auto empty = hash_file(dir / "empty");
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->bytes, 0u);
    EXPECT_EQ(empty->hex, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

    // Two whole blocks and a bit: the streamed hash equals the one-shot one.
    std::string big(2 * k_block_size + 17, '\0');
    // The low byte of i * 131 repeats every 256 bytes; mixing in i >> 9 changes the pattern from
    // one 512-byte stretch to the next.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 131) ^ (i >> 9));
    write_file(dir / "big", big);
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(big.data()), big.size(), digest);
    auto h = hash_file(dir / "big");
    ASSERT_TRUE(h);
    EXPECT_EQ(h->bytes, big.size());
    EXPECT_EQ(h->hex, to_hex(std::span<const std::uint8_t>(digest, sizeof digest)));

    auto missing = hash_file(dir / "nope");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
}

// Only the last dot splits off an extension, and a leading dot doesn't count as one. Numbering
// starts at 2 although the folder is empty, so the plain name is not offered even when it is free.
TEST(FreeCopyName, StemAndExtension) {
    TempFolder dir;
    const std::pair<std::string, std::string> cases[] = {
        {"report.pdf", "report (2).pdf"}, {"archive.tar.gz", "archive.tar (2).gz"},
        {".bashrc", ".bashrc (2)"},       {"README", "README (2)"},
        {"name.", "name (2)."},
    };
    for (const auto& [name, expected] : cases) EXPECT_EQ(free_copy_name(dir.path(), name), expected) << name;
}

TEST(FreeCopyName, RunsToNineHundredNinetyNineThenTakesTheClock) {
    TempFolder dir;
    write_file(dir / "report (2).pdf", "x");
    write_file(dir / "report (3).pdf", "x");
    EXPECT_EQ(free_copy_name(dir.path(), "report.pdf"), "report (4).pdf");
    // A dangling link counts as free.
    std::filesystem::create_symlink(dir / "nowhere", dir / "report (4).pdf");
    EXPECT_EQ(free_copy_name(dir.path(), "report.pdf"), "report (4).pdf");
    // The link has to go first, or the loop's write to number 4 would follow it and create
    // "nowhere" instead.
    std::filesystem::remove(dir / "report (4).pdf");

    // Numbers 2 to 998 are now taken, leaving 999 as the last one to try before the fallback.
    for (int n = 4; n <= 998; ++n) write_file(dir / ("report (" + std::to_string(n) + ").pdf"), "x");
    EXPECT_EQ(free_copy_name(dir.path(), "report.pdf"), "report (999).pdf");
    write_file(dir / "report (999).pdf", "x");
    const std::string fallback = free_copy_name(dir.path(), "report.pdf");
    ASSERT_TRUE(fallback.starts_with("report-") && fallback.ends_with(".pdf")) << fallback;
    // "report-" is 7 characters and ".pdf" is 4, so dropping 11 from the length leaves just the
    // digits.
    const std::string digits = fallback.substr(7, fallback.size() - 11);
    ASSERT_FALSE(digits.empty());
    EXPECT_EQ(digits.find_first_not_of("0123456789"), std::string::npos) << fallback;
    // The bound tells milliseconds from seconds: a present-day count of seconds has ten digits and
    // would fall far below it.
    EXPECT_GT(std::stoull(digits), 1'600'000'000'000ull);
}

}  // namespace
}  // namespace quill::folder_sync_migrate
