// Custom models' files: the relative path rule, status, folder, cancel by
// folder and removal that never follows links, over the headless app.
#include <gtest/gtest.h>

#include "local_ai/custom_files.hpp"
#include "local_ai/local_ai_commands.hpp"
#include "model_files_fixture.hpp"

namespace quill::local_ai {
namespace {

namespace fs = std::filesystem;
using json::Json;

using testing::write_file;

// The rows pin the rule from both sides: at most eight parts, at most 199 bytes in a part and at
// most 511 in the whole path. Parts use ASCII letters, digits, dot, underscore and dash. A leading
// dot, two dots in a row and an empty part are refused.
TEST(RelativePath, RuleTable) {
    const std::string part199(199, 'a'), part200(200, 'a');
    std::string long511;  // eight parts of 63 bytes and seven slashes
    for (int i = 0; i < 8; ++i) long511 += (i ? "/" : "") + std::string(63, 'b');
    // 8 × 63 + 7 = 511 puts the path exactly on the length limit. One more byte makes the last
    // part 64 long, still far below 199, so that row can fail only by total length.
    ASSERT_EQ(long511.size(), 511u);
    const struct {
        std::string path;
        bool ok;
    } rows[] = {
        {"a.bin", true},
        {"tokenizer/vocab.json", true},
        {"a/b/c/d/e/f/g/h", true},
        {"a/b/c/d/e/f/g/h/i", false},
        {part199, true},
        {part200, false},
        {long511, true},
        {long511 + "b", false},
        {"", false},
        {"/a.bin", false},
        {"a.bin/", false},
        {"a//b.bin", false},
        {".hidden", false},
        {"sub/.git", false},
        {"a b.bin", false},
        {"..", false},
        {"a..b", false},
        {"sub/../x", false},
        {"Tok_en-1.JSON", true},
        {"caf\xC3\xA9.bin", false},
        {"a\\b", false},
    };
    for (const auto& row : rows) {
        // An accepted path comes back unchanged, and a refused one is quoted in the error.
        auto r = validate_relative_path(row.path);
        EXPECT_EQ(r.has_value(), row.ok) << row.path;
        if (r) EXPECT_EQ(*r, row.path);
        else EXPECT_EQ(r.error(), "invalid file path: " + row.path);
    }
}

class CustomFiles : public testing::ModelFilesTest {
protected:
    // Folds both outcomes into one Json value: the command's result on success, or the error text
    // as a string. Tests can then compare with nullptr for success or with a message for failure.
    Json remove(const char* runtime, const char* id) {
        auto r = call(commands::local_ai_remove_custom_model, "local_ai_remove_custom_model",
                      {{"runtime", runtime}, {"id", id}});
        return r ? std::get<Json>(r->value) : Json(r.error());
    }

};

TEST_F(CustomFiles, StatusGivesSizesOfRegularFilesOnly) {
    const fs::path folder = models_ / "custom" / "custom-st";
    write_file(folder / "a.bin", "12345");
    write_file(folder / "tok" / "vocab.json", "{}");
    fs::create_directories(folder / "dir.bin");
    fs::create_symlink(folder / "a.bin", folder / "link.bin");
    // The answer has one entry for each requested path, in the same order. The contents "12345"
    // and "{}" give 5 and 2. The link points to a regular file in the same folder and still gives
    // null, so it is judged as a link and not by its target.
    EXPECT_EQ(value(call(commands::local_ai_custom_status, "local_ai_custom_status",
                         {{"id", "custom-st"},
                          {"paths", {"a.bin", "missing.bin", "dir.bin", "tok/vocab.json", "link.bin"}}})),
              Json::parse("[5,null,null,2,5]"));
    EXPECT_EQ(value(call(commands::local_ai_custom_status, "local_ai_custom_status",
                         {{"id", "custom-st"}, {"paths", Json::array()}})),
              Json::array());
    // One bad path fails the whole call, even though a.bin exists and could have been measured.
    auto bad = call(commands::local_ai_custom_status, "local_ai_custom_status",
                    {{"id", "custom-st"}, {"paths", {"a.bin", "../a.bin"}}});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "invalid file path: ../a.bin");
    // The prefix alone is no id, and it is refused even when no paths are asked for.
    auto bad_id = call(commands::local_ai_custom_status, "local_ai_custom_status",
                       {{"id", "custom-"}, {"paths", Json::array()}});
    ASSERT_FALSE(bad_id);
    EXPECT_EQ(bad_id.error(), "invalid custom model id: custom-");
}

TEST_F(CustomFiles, FolderIsMadeAndNamed) {
    const fs::path folder = models_ / "custom" / "custom-new";
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_EQ(value(call(commands::local_ai_custom_folder, "local_ai_custom_folder", {{"id", "custom-new"}})),
              folder.string());
    EXPECT_TRUE(fs::is_directory(folder));
    EXPECT_TRUE(fs::is_empty(folder));
    // A regular file already holds the folder's name, so the folder can't be created and the call
    // has to report that.
    write_file(models_ / "custom" / "custom-file", "a file where the folder goes");
    auto blocked = call(commands::local_ai_custom_folder, "local_ai_custom_folder", {{"id", "custom-file"}});
    ASSERT_FALSE(blocked);
    EXPECT_TRUE(blocked.error().starts_with("create model folder: ")) << blocked.error();
}

// Download keys are made from paths. "custom-ab" begins with the same characters as "custom-a", so
// matching has to respect the path separator and not just compare prefixes. The key of the folder
// itself isn't inside the folder and keeps its flag down.
TEST_F(CustomFiles, CancelReachesOnlyKeysInsideTheModelsFolder) {
    const fs::path custom = models_ / "custom";
    auto inside = state_->downloads.try_begin(models::path_key(custom / "custom-a" / "x.bin"));
    auto nested = state_->downloads.try_begin(models::path_key(custom / "custom-a" / "sub" / "y.bin"));
    auto sibling = state_->downloads.try_begin(models::path_key(custom / "custom-ab" / "x.bin"));
    auto itself = state_->downloads.try_begin(models::path_key(custom / "custom-a"));
    ASSERT_TRUE(inside && *inside && nested && *nested && sibling && *sibling && itself && *itself);
    EXPECT_EQ(value(call(commands::local_ai_custom_cancel, "local_ai_custom_cancel", {{"id", "custom-a"}})), nullptr);
    EXPECT_TRUE((*inside)->flag()->load());
    EXPECT_TRUE((*nested)->flag()->load());
    EXPECT_FALSE((*sibling)->flag()->load());
    EXPECT_FALSE((*itself)->flag()->load());
    EXPECT_EQ(state_->downloads.entries().lock_anyway()->size(), 4u);  // nothing removed
    // Cancelling a model with no downloads is a success, not an error.
    EXPECT_EQ(value(call(commands::local_ai_custom_cancel, "local_ai_custom_cancel", {{"id", "custom-zz"}})), nullptr);
}

// Three kinds of link lead outside: a file link, a directory link one level down, and a model
// folder that is itself a link. Removal must delete the links and leave their targets whole.
TEST_F(CustomFiles, RemovalByRuntimeNeverFollowsLinks) {
    const fs::path outside = tmp_.path() / "outside";
    write_file(outside / "keep.bin", "keep");
    write_file(outside / "deep" / "keep2.bin", "keep");
    const fs::path files = models_ / "custom" / "custom-m";
    write_file(files / "a.bin", "a");
    write_file(files / "sub" / "b.bin", "b");
    fs::create_symlink(outside / "keep.bin", files / "link.bin");
    fs::create_directory_symlink(outside, files / "sub" / "dirlink");
    write_file(models_ / "ocr" / "custom-m" / "w.bin", "w");
    fs::create_directories(models_ / "stt");
    fs::create_directory_symlink(outside, models_ / "stt" / "custom-linked");

    EXPECT_EQ(remove("files", "custom-m"), nullptr);
    // symlink_status looks at the entry itself. A plain exists follows links and would call a
    // leftover link gone if its target had been deleted.
    EXPECT_FALSE(fs::exists(fs::symlink_status(files)));
    EXPECT_TRUE(fs::exists(models_ / "ocr" / "custom-m" / "w.bin"));  // other runtime untouched
    EXPECT_EQ(remove("ocr", "custom-m"), nullptr);
    EXPECT_FALSE(fs::exists(models_ / "ocr" / "custom-m"));
    EXPECT_EQ(remove("stt", "custom-linked"), nullptr);
    EXPECT_FALSE(fs::exists(fs::symlink_status(models_ / "stt" / "custom-linked")));
    EXPECT_TRUE(fs::is_regular_file(outside / "keep.bin"));
    EXPECT_TRUE(fs::is_regular_file(outside / "deep" / "keep2.bin"));

    // Removing a model that has no folder succeeds, so the call can be repeated without harm.
    EXPECT_EQ(remove("tts", "custom-none"), nullptr);
    EXPECT_EQ(remove("text", "custom-m"), "text models are removed by file");
    EXPECT_EQ(remove("ocr", "m"), "invalid custom model id: m");
}

}  // namespace
}  // namespace quill::local_ai
