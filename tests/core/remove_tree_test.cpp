/*
 * Checks that deleting a tree removes the links in it without touching what they lead to. Every
 * test starts with a folder of files outside the tree, which must survive. remove_folder accepts
 * real folders only, while remove_entry takes a file, a link or a folder.
 */
#include "core/remove_tree.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "temp_folder.hpp"

namespace quill {
namespace {
namespace fs = std::filesystem;

class RemoveTree : public ::testing::Test {
protected:
    void SetUp() override {
        outside_ = root_ / "outside";
        fs::create_directories(outside_ / "deep");
        write(outside_ / "keep.txt");
        write(outside_ / "deep" / "keep2.txt");
    }
    static void write(const fs::path& p) { std::ofstream(p) << "x"; }

    // Must stay above `root_`, which is initialised from it.
    testing::TempFolder folder_{"quill-remove"};
    const fs::path root_ = folder_.path();
    fs::path outside_;
};

TEST_F(RemoveTree, RemovesATreeButNeverWhatItsLinksLeadTo) {
    const fs::path tree = root_ / "tree";
    fs::create_directories(tree / "a" / "b");
    write(tree / "a" / "b" / "f.png");
    write(tree / "top.png");
    // Three kinds of link are planted: to a folder, to a file, and to nothing. Walking into the
    // first would delete the outside files.
    fs::create_directory_symlink(outside_, tree / "a" / "to-outside");
    fs::create_symlink(outside_ / "keep.txt", tree / "file-link");
    fs::create_symlink(root_ / "missing", tree / "dangling");

    ASSERT_TRUE(remove_folder(tree));
    // symlink_status looks at the entry itself; a plain exists follows links and would report a
    // leftover dangling link as gone.
    EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
    EXPECT_TRUE(fs::exists(outside_ / "keep.txt"));
    EXPECT_TRUE(fs::exists(outside_ / "deep" / "keep2.txt"));
}

TEST_F(RemoveTree, AFolderRemovalRefusesFilesAndLinks) {
    write(root_ / "plain.json");
    fs::create_directory_symlink(outside_, root_ / "link");
    for (const char* name : {"plain.json", "link"}) {
        auto r = remove_folder(root_ / name);
        ASSERT_FALSE(r) << name;
        // A link to a folder is refused like a plain file, and both entries stay in place.
        EXPECT_EQ(r.error().value(), ENOTDIR) << name;
        EXPECT_TRUE(fs::exists(fs::symlink_status(root_ / name))) << name;
    }
    EXPECT_TRUE(fs::exists(outside_ / "keep.txt"));
}

TEST_F(RemoveTree, AnEntryRemovalTakesFilesLinksAndFolders) {
    write(root_ / "plain.json");
    fs::create_directory_symlink(outside_, root_ / "link");
    fs::create_directories(root_ / "dir" / "sub");
    write(root_ / "dir" / "sub" / "x");
    for (const char* name : {"plain.json", "link", "dir"}) {
        ASSERT_TRUE(remove_entry(root_ / name)) << name;
        EXPECT_FALSE(fs::exists(fs::symlink_status(root_ / name))) << name;
    }
    EXPECT_TRUE(fs::exists(outside_ / "deep" / "keep2.txt"));
    auto missing = remove_entry(root_ / "nothing");
    ASSERT_FALSE(missing);
    // A missing entry is reported as an error, not counted as already removed.
    EXPECT_EQ(missing.error().value(), ENOENT);
}

}  // namespace
}  // namespace quill
