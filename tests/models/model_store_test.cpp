// The model store's name rules and folders.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "headless_app.hpp"
#include "models/model_store.hpp"
#include "temp_folder.hpp"

namespace quill {
namespace {

namespace fs = std::filesystem;

TEST(ModelFileName, RuleTable) {
    // 250 letters plus the 5 bytes of ".gguf" give the longest name admitted; one more letter is
    // refused.
    const std::string long_ok = std::string(250, 'a') + ".gguf";   // 255 bytes
    const std::string too_long = std::string(251, 'a') + ".gguf";  // 256 bytes
    struct Case {
        std::string name;
        bool ok;
    };
    // A name needs a stem and a listed extension in lower case, so model.GGUF and a bare .gguf
    // fail. Double dots, separators, spaces and non-ASCII letters are refused, and so is a
    // trailing newline, which a loosely anchored pattern would let through.
    const Case cases[] = {
        {"model.gguf", true},        {"Model-Q4_K.M.gguf", true}, {"model.GGUF", false},
        {long_ok, true},             {too_long, false},           {".gguf", false},
        {"a..b.gguf", false},        {"dir/model.gguf", false},   {"my model.gguf", false},
        {"modèle.gguf", false},      {"weights.pth", true},       {"notes.txt", true},
        {"weights.pt2", false},      {"x.safetensors", true},     {"x.mmproj", true},
        {"", false},                 {"model.gguf\n", false},     {"..\\x.gguf", false},
    };
    for (const auto& c : cases) {
        auto r = models::validate_model_file_name(c.name);
        EXPECT_EQ(r.has_value(), c.ok) << c.name;
        // Success hands the name back unchanged, so no row is quietly cleaned up into a valid one.
        if (r) EXPECT_EQ(*r, c.name);
        else EXPECT_EQ(r.error(), "invalid model file name: " + c.name);
    }
}

TEST(ModelIds, CustomAndEngineRules) {
    EXPECT_TRUE(models::validate_custom_model_id("custom-a"));
    // The prefix alone is not an id; at least one character must follow it.
    EXPECT_FALSE(models::validate_custom_model_id("custom-"));
    EXPECT_FALSE(models::validate_custom_model_id("custom-A"));
    // The 7-byte prefix counts towards the limit: 7 + 88 = 95 passes and 7 + 89 = 96 does not.
    EXPECT_TRUE(models::validate_custom_model_id("custom-" + std::string(88, 'x')));   // 95 bytes
    EXPECT_FALSE(models::validate_custom_model_id("custom-" + std::string(89, 'x')));  // 96 bytes
    EXPECT_FALSE(models::validate_custom_model_id("custom-a..b"));
    EXPECT_EQ(models::validate_custom_model_id("other-id").error(), "invalid custom model id: other-id");

    // Engine ids may be longer than custom ones, up to 127 bytes, and may contain capitals, dots
    // and underscores, as the tts id below shows.
    EXPECT_TRUE(models::validate_stt_model_id(std::string(127, 'a')));
    EXPECT_FALSE(models::validate_stt_model_id(std::string(128, 'a')));
    EXPECT_EQ(models::validate_stt_model_id("").error(), "invalid stt model id: ");
    EXPECT_TRUE(models::validate_tts_model_id("Parler-TTS.mini_v1"));
    // Each validator puts its own kind in the error, so these checks also catch a validator wired
    // to the wrong text.
    EXPECT_EQ(models::validate_tts_model_id(".hidden").error(), "invalid tts model id: .hidden");
    EXPECT_EQ(models::validate_image_model_id("a/b").error(), "invalid image model id: a/b");
    EXPECT_EQ(models::validate_ocr_model_id("a..b").error(), "invalid ocr model id: a..b");
}

TEST(ModelFolders, CreatedOnDemandAndSubfoldersChecked) {
    testing::TempFolder tmp;
    shell::testing::HeadlessApp app(tmp.path());
    auto root = models::local_models_root(app);
    ASSERT_TRUE(root) << root.error();
    EXPECT_EQ(*root, tmp.path() / "data" / "local-models");
    // The temporary folder starts without this path, so the call itself must have created it.
    EXPECT_TRUE(fs::is_directory(*root));

    auto stt = models::local_models_dir(app, "stt");
    ASSERT_TRUE(stt);
    EXPECT_EQ(*stt, *root / "stt");
    EXPECT_TRUE(fs::is_directory(*stt));
    EXPECT_TRUE(models::local_models_dir(app, "sd-word-lists"));
    // None of these may become a path. The error repeats the rejected name as given, so the empty
    // one leaves nothing after the colon.
    for (const char* bad : {"stt2", "Stt", "", "a.b", "a_b", "../x"}) {
        auto r = models::local_models_dir(app, bad);
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error(), std::string("invalid models subdir: ") + bad);
    }

    // A file where the folder should be: creation fails with the system's text.
    std::ofstream(*root / "media") << "x";
    auto blocked = models::local_models_dir(app, "media");
    ASSERT_FALSE(blocked);
    // Only the prefix is compared, because the rest is the operating system's wording.
    EXPECT_TRUE(blocked.error().starts_with("create models dir: ")) << blocked.error();
}

TEST(ModelFolders, PresentOnlyForRegularFilesWithValidNames) {
    testing::TempFolder tmp;
    const fs::path dir = tmp.path();
    std::ofstream(dir / "a.gguf") << "x";
    // The file does exist, so the false result further down comes from the name rule alone.
    std::ofstream(dir / "Bad Name.gguf") << "x";
    // A valid name on a directory shows that existing is not enough; it has to be a regular file.
    fs::create_directory(dir / "folder.gguf");
    fs::create_symlink(dir / "a.gguf", dir / "link.gguf");
    // Links are followed: link.gguf counts because its target is a regular file, while this one
    // has no target and does not.
    fs::create_symlink(dir / "missing.gguf", dir / "dangling.gguf");
    EXPECT_TRUE(models::model_file_present(dir, "a.gguf"));
    EXPECT_TRUE(models::model_file_present(dir, "link.gguf"));
    EXPECT_FALSE(models::model_file_present(dir, "dangling.gguf"));
    EXPECT_FALSE(models::model_file_present(dir, "folder.gguf"));
    EXPECT_FALSE(models::model_file_present(dir, "Bad Name.gguf"));
    EXPECT_FALSE(models::model_file_present(dir, "none.gguf"));
}

TEST(ModelRuntimeJson, SixVariantsAndTheirFolders) {
    // No value for text means it has no folder of its own, and files maps to "custom", so a folder
    // cannot be derived from the variant's name.
    const std::pair<const char*, std::optional<std::string_view>> table[] = {
        {"text", std::nullopt}, {"media", "media"}, {"stt", "stt"},
        {"tts", "tts"},         {"ocr", "ocr"},     {"files", "custom"},
    };
    for (const auto& [name, folder] : table) {
        auto r = json::decode<models::ModelRuntime>(json::Json(name));
        ASSERT_TRUE(r) << name;
        // Turning the decoded value back into its name proves the two directions agree for each
        // variant.
        EXPECT_EQ(models::model_runtime_name(*r), name);
        EXPECT_EQ(models::runtime_folder(*r), folder) << name;
    }
    auto bad = json::decode<models::ModelRuntime>(json::Json("image"));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(),
              "unknown variant `image`, expected one of `text`, `media`, `stt`, `tts`, `ocr`, `files`");
    // A JSON number is refused as well, so variants cannot be given by position.
    EXPECT_FALSE(json::decode<models::ModelRuntime>(json::Json(3)));
}

}  // namespace
}  // namespace quill
