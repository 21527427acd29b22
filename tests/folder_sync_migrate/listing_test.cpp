/*
 * Runs list_sync_files over a small tree holding regular files, links to files and folders, and a
 * pipe, and checks which entries come back and in what order. The fixture builds the tree anew for
 * each test, and each test runs once with openat2 and once with walk, so both modes must give the
 * same listing. A prefix that leads nowhere or through a link yields an empty list, while a
 * malformed one is an error.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "folder_sync_migrate/beneath.hpp"
#include "folder_sync_migrate/move_json.hpp"
#include "folder_sync_migrate/sync_listing.hpp"
#include "temp_tree.hpp"

namespace quill::folder_sync_migrate {
namespace {
using namespace testing;

std::vector<std::string> rels(const std::vector<ListedFile>& files) {
    std::vector<std::string> out;
    for (const auto& f : files) out.push_back(f.rel);
    return out;
}

class Listing : public ::testing::TestWithParam<BeneathMode> {
protected:
    void SetUp() override {
        // The mode is set outside the fixture's own state, so TearDown puts automatic back;
        // otherwise later tests would inherit the last mode used.
        set_beneath_mode(GetParam());
        write_file(root / "a/one.txt", "1");
        write_file(root / "a/b/two.txt", "22");
        write_file(root / "a/b/Z.txt", "upper");
        write_file(root / "a/.hidden", "h");
        write_file(root / "a/.x.mov.quillmark-migrate", "left over");
        write_file(outside / "secret.txt", "outside");
        fs::create_directory_symlink(outside.path(), root / "a/linked");
        fs::create_directory_symlink(outside.path(), root / "linked");
        fs::create_symlink(root / "a/one.txt", root / "a/file-link");
        ::mkfifo((root / "a/pipe").c_str(), 0600);
        set_mtime(root / "a/one.txt", 1700000000, 123999999);
    }
    void TearDown() override { set_beneath_mode(BeneathMode::automatic); }

    TempFolder dir, outside;
    // Must stay declared after dir, because members are initialised in declaration order and this
    // one reads dir.
    fs::path root = dir / "root";
};

INSTANTIATE_TEST_SUITE_P(Resolution, Listing, ::testing::Values(BeneathMode::openat2, BeneathMode::walk),
                         [](const auto& info) { return info.param == BeneathMode::openat2 ? "openat2" : "walk"; });

TEST_P(Listing, ListsRegularFilesOnceInByteOrder) {
    // The prefixes overlap: a/b/two.txt is reached through all three, yet listed once. Byte order
    // puts Z (0x5A) before t (0x74).
    auto files = list_sync_files(root, {"a/b", "a", "a/b/two.txt"});
    ASSERT_TRUE(files) << files.error();
    EXPECT_EQ(rels(*files), (std::vector<std::string>{"a/.hidden", "a/.x.mov.quillmark-migrate", "a/b/Z.txt",
                                                      "a/b/two.txt", "a/one.txt"}));
    // Milliseconds are cut, not rounded: 123999999 ns gives 123, not 124.
    EXPECT_EQ(to_json((*files)[4]).dump(), R"({"rel":"a/one.txt","size":1,"mtimeMs":1700000000123})");
}

TEST_P(Listing, PrefixesThatNameAFileNothingOrALink) {
    EXPECT_EQ(rels(*list_sync_files(root, {"a/b/two.txt"})), (std::vector<std::string>{"a/b/two.txt"}));
    EXPECT_TRUE(list_sync_files(root, {"nothing/here"})->empty());
    EXPECT_TRUE(list_sync_files(root, {})->empty());
    EXPECT_TRUE(list_sync_files(root, {"linked"})->empty());
    EXPECT_TRUE(list_sync_files(root, {"linked/secret.txt"})->empty());  // not even through a prefix
    EXPECT_TRUE(list_sync_files(root, {"a/linked"})->empty());
    EXPECT_TRUE(list_sync_files(dir / "missing-root", {"a"})->empty());
}

TEST_P(Listing, BadPrefixesFailTheWholeListing) {
    // The valid prefix "a" does not rescue the call; no partial listing comes back.
    EXPECT_EQ(list_sync_files(root, {"a", "../x"}).error(), "unsafe path: ../x");
    EXPECT_EQ(list_sync_files(root, {""}).error(), "empty path");
}

}  // namespace
}  // namespace quill::folder_sync_migrate
