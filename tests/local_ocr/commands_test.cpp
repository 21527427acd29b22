// The OCR commands over a headless app: dispatch by folder, readiness,
// recognition through both engines, the residency entries and the busy
// flag, unload and delete across both engines.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>

#include "command_harness.hpp"
#include "core/base64.hpp"
#include "local_ai/local_ai_state.hpp"
#include "models/model_store.hpp"
#include "models/residency.hpp"
#include "local_ocr/local_ocr_commands.hpp"
#include "core/compute_threads.hpp"
#include "ml/picture.hpp"
#include "safetensors_edit.hpp"
#include "temp_folder.hpp"
#include "tiny_paddle_ocr.hpp"
#include "tiny_vision_ocr.hpp"

namespace quill {
namespace {

namespace fs = std::filesystem;
using json::Json;

// Runs the OCR commands against a headless app with tiny models on disk. A test copies a model
// into the app's ocr folder, calls the command functions with JSON payloads, and then looks at the
// text engine, the OCR slot, the residency registry and the folders. A folder with model.gguf and
// mmproj.gguf is read by the text engine, while a transformer folder with model.safetensors is
// loaded into the OCR slot. The registry and the memory source outlast a single app, so they are
// reset after each test.
std::string png_base64(std::uint32_t width, std::uint32_t height) {
    ml::Picture picture;
    picture.width = width;
    picture.height = height;
    for (std::uint32_t i = 0; i < width * height; ++i)
        for (std::uint8_t c : {static_cast<std::uint8_t>(i * 13), static_cast<std::uint8_t>(i / 7),
                               static_cast<std::uint8_t>(200 - i % 50)})
            picture.pixels.push_back(c);
    auto png = ml::encode_png(picture);
    if (!png) throw std::runtime_error(png.error());
    return encode_base64(*png);
}

// Gives the bytes of the first entry with that slot name. No entry is nullopt, so a bare truth
// check asks only whether the slot is listed, even if its size were 0.
std::optional<std::uint64_t> resident(std::string_view slot) {
    for (const models::ResidentInfo& info : models::residency_registry().snapshot())
        if (info.slot == slot) return info.bytes;
    return std::nullopt;
}

// The two tiny models are written once for the suite and treated as read-only; each test gets its
// own app folder and works on copies from install.
class OcrCommands : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        set_compute_threads(1);
        models_ = new testing::TempFolder("ocr-models");
        fs::create_directories(models_->path() / "vision");
        ASSERT_TRUE(fixtures::write_tiny_vision_ocr(models_->path() / "vision"));
        fs::create_directories(models_->path() / "paddle");
        ASSERT_TRUE(fixtures::write_tiny_paddle_ocr(models_->path() / "paddle"));
    }
    // models_ keeps its old address after this, so nothing may use it until SetUpTestSuite runs
    // again.
    static void TearDownTestSuite() { delete models_; }

    // local_ai_ and ocr_ only borrow the states handed to the app, so they are valid no longer
    // than app_ is. Both states are in place before a test can call a command.
    void SetUp() override {
        app_ = std::make_unique<shell::testing::HeadlessApp>(tmp_.path());
        local_ai_ = &app_->manage(local_ai::new_local_ai_state());
        ocr_ = &app_->manage(std::make_shared<local_ocr::LocalOcrState>());
        harness_ = std::make_unique<testing::CommandHarness>(*app_);
        auto root = models::local_models_dir(*app_, "ocr");
        ASSERT_TRUE(root) << root.error();
        root_ = *root;
    }
    // Runs even when a test stopped at a failed assertion. Without it, the tiny memory figure of
    // one test would refuse the loads of the next, and entries of engines that went with their app
    // would still be listed.
    void TearDown() override {
        models::set_system_memory_source({});
        for (models::EngineKind k = 0; k <= 6; ++k) models::forget_resident(k);
    }

    // Copies the files so that a test can delete or spoil them without touching the shared
    // fixture. copy_file throws when the target exists, so an id can be installed again only after
    // its folder is removed.
    void install(const char* fixture, const char* id) {
        fs::create_directories(root_ / id);
        for (const auto& entry : fs::directory_iterator(models_->path() / fixture))
            fs::copy_file(entry.path(), root_ / id / entry.path().filename());
    }
    using Body = commands::CommandResult (*)(commands::CommandCall&);
    // Calls the command function directly; the call object is a local and lives until the function
    // has returned.
    commands::CommandResult call(Body body, const char* name, Json payload) {
        auto c = harness_->call(name, std::move(payload));
        return body(c);
    }
    // The request may be a JSON object or an array of values by position; either way it is wrapped
    // under "request".
    commands::CommandResult recognize(Json request) {
        return call(&commands::local_ocr_recognize, "local_ocr_recognize", Json{{"request", std::move(request)}});
    }
    // Passes a refusal on as an error, so a test can tell an invalid id from a model that is
    // merely not ready.
    Result<bool> ready(const char* id) {
        auto r = call(&commands::local_ocr_model_ready, "local_ocr_model_ready", Json{{"model", id}});
        if (!r) return fail(std::move(r.error()));
        return std::get<Json>(r->value).get<bool>();
    }
    // Returns a copy made while the engine is locked, so it stays usable after the lock is
    // released. Empty means no model is loaded.
    std::optional<std::string> text_model() {
        auto engine = local_ai_->text_engine.test_engine()->lock("engine");
        return (*engine)->model_path;
    }
    bool ocr_loaded() {
        // The first star in the return below opens the lock's result and the second reaches the
        // slot, which is false while it holds no engine.
        auto slot = ocr_->slot.lock("slot");
        return static_cast<bool>(**slot);
    }

    static testing::TempFolder* models_;
    // Members are destroyed in reverse order: the harness goes before the app it refers to, and
    // the app before the folder it works in.
    testing::TempFolder tmp_;
    std::unique_ptr<shell::testing::HeadlessApp> app_;
    local_ai::LocalAiState* local_ai_ = nullptr;
    local_ocr::LocalOcrState* ocr_ = nullptr;
    std::unique_ptr<testing::CommandHarness> harness_;
    fs::path root_;
};
testing::TempFolder* OcrCommands::models_ = nullptr;

TEST_F(OcrCommands, ReadinessByLayout) {
    // A missing folder is an ordinary false, as is an empty one; only a malformed id gives an
    // error.
    EXPECT_EQ(ready("absent"), false);
    fs::create_directories(root_ / "empty");
    EXPECT_EQ(ready("empty"), false);
    fs::create_directories(root_ / "half");
    // The temporary stream closes at the end of the statement, so the file is on disk before the
    // next call. A single letter is enough, since readiness goes by which files are there and not
    // by what they hold.
    std::ofstream(root_ / "half" / "model.gguf") << "x";
    EXPECT_EQ(ready("half"), false);
    std::ofstream(root_ / "half" / "mmproj.gguf") << "x";
    EXPECT_EQ(ready("half"), true);
    install("paddle", "paddle");
    EXPECT_EQ(ready("paddle"), true);
    EXPECT_EQ(ready("../x").error(), "invalid ocr model id: ../x");
}

TEST_F(OcrCommands, RequestsRefusedBeforeAnyEngine) {
    // The image is empty as well, yet the error names the id: the id is checked first.
    EXPECT_EQ(recognize(Json{{"model", ".hidden"}, {"image", ""}}).error(), "invalid ocr model id: .hidden");
    // No model "m" is installed, but the error is about the image, so decoding comes before the
    // folder is looked at.
    auto bad = recognize(Json{{"model", "m"}, {"image", "not base64!"}});
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().starts_with("decode base64 image: ")) << bad.error();
    // A folder with only model.gguf is a transformer model without its files.
    fs::create_directories(root_ / "only-gguf");
    std::ofstream(root_ / "only-gguf" / "model.gguf") << "x";
    auto only = recognize(Json{{"model", "only-gguf"}, {"image", png_base64(8, 8)}});
    ASSERT_FALSE(only);
    EXPECT_TRUE(only.error().starts_with("read config.json: ")) << only.error();
    EXPECT_FALSE(ocr_loaded());
    EXPECT_FALSE(resident("OCR"));
}

TEST_F(OcrCommands, TheVisionOcrRunsInTheTextEngine) {
    install("vision", "vis");
    // The request as an array, read by position: the model id, the image, "chart" and 16.
    auto text = recognize(Json::array({"vis", png_base64(40, 40), "chart", 16}));
    ASSERT_TRUE(text) << text.error();
    EXPECT_TRUE(std::get<Json>(text->value).is_string());
    // The loaded path carries the ocr folder and the id, which sets it apart from a plain text
    // model such as story.gguf.
    EXPECT_EQ(text_model(), "ocr/vis/model.gguf");
    EXPECT_TRUE(resident("text"));
    // The busy flag must be down again once the recognition has returned.
    EXPECT_FALSE(local_ai_->text_engine.status().busy);
    EXPECT_FALSE(ocr_loaded());

    // Deleting another id leaves it; deleting its id unloads it first.
    ASSERT_TRUE(call(&commands::local_ocr_delete_model, "local_ocr_delete_model", Json{{"model", "other"}}));
    EXPECT_EQ(text_model(), "ocr/vis/model.gguf");
    ASSERT_TRUE(call(&commands::local_ocr_delete_model, "local_ocr_delete_model", Json{{"model", "vis"}}));
    EXPECT_FALSE(text_model());
    EXPECT_FALSE(resident("text"));
    EXPECT_FALSE(fs::exists(root_ / "vis"));
}

TEST_F(OcrCommands, BothLayoutsRunTheVisionOcr) {
    install("vision", "both");
    // Adds the transformer's files to the same folder. The two sets must share no file name, since
    // copy_file would throw on the second one.
    for (const auto& entry : fs::directory_iterator(models_->path() / "paddle"))
        fs::copy_file(entry.path(), root_ / "both" / entry.path().filename());
    ASSERT_TRUE(recognize(Json{{"model", "both"}, {"image", png_base64(32, 32)}, {"maxLength", 5}}));
    // With both layouts present the GGUF pair wins, and the OCR slot is never filled.
    EXPECT_EQ(text_model(), "ocr/both/model.gguf");
    EXPECT_FALSE(ocr_loaded());
}

TEST_F(OcrCommands, TheTransformerOcrRunsInItsSlot) {
    install("paddle", "pd");
    auto first = recognize(Json{{"model", "pd"}, {"image", png_base64(30, 20)}, {"maxLength", 16}});
    ASSERT_TRUE(first) << first.error();
    EXPECT_TRUE(ocr_loaded());
    const auto held = resident("OCR");
    ASSERT_TRUE(held);
    // The entry counts more than the weights file alone, so an engine's size cannot be taken from
    // that file's length.
    EXPECT_GT(*held, fs::file_size(root_ / "pd" / "model.safetensors"));
    EXPECT_FALSE(text_model());
    auto second = recognize(Json{{"model", "pd"}, {"image", png_base64(30, 20)}, {"maxLength", 16}});
    ASSERT_TRUE(second) << second.error();
    // The same picture must read the same the second time, so nothing left over from the first run
    // may influence the result.
    EXPECT_EQ(std::get<Json>(second->value), std::get<Json>(first->value));
    // A failed recognition keeps the engine.
    auto bad = recognize(Json{{"model", "pd"}, {"image", encode_base64(std::string_view("nope"))}});
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().starts_with("read image: ")) << bad.error();
    EXPECT_TRUE(ocr_loaded());
    // The projector's temporary went with the load.
    EXPECT_TRUE(fs::is_empty(app_->dirs().cache));

    // The engine has to be dropped along with the folder: slot, registry entry and files must all
    // be gone afterwards.
    ASSERT_TRUE(call(&commands::local_ocr_delete_model, "local_ocr_delete_model", Json{{"model", "pd"}}));
    EXPECT_FALSE(ocr_loaded());
    EXPECT_FALSE(resident("OCR"));
    EXPECT_FALSE(fs::exists(root_ / "pd"));
    // A folder that is not there deletes without error.
    EXPECT_TRUE(call(&commands::local_ocr_delete_model, "local_ocr_delete_model", Json{{"model", "pd"}}));
}

TEST_F(OcrCommands, UnloadEmptiesBothEnginesButLeavesATextModel) {
    install("paddle", "pd");
    install("vision", "vis");
    // Loads the transformer first and unloads it before the vision model is tried, so each half
    // shows one engine being emptied.
    ASSERT_TRUE(recognize(Json{{"model", "pd"}, {"image", png_base64(16, 16)}, {"maxLength", 4}}));
    ASSERT_TRUE(call(&commands::local_ocr_unload, "local_ocr_unload", Json::object()));
    EXPECT_FALSE(ocr_loaded());
    EXPECT_FALSE(resident("OCR"));

    ASSERT_TRUE(recognize(Json{{"model", "vis"}, {"image", png_base64(16, 16)}, {"maxLength", 4}}));
    ASSERT_TRUE(call(&commands::local_ocr_unload, "local_ocr_unload", Json::object()));
    EXPECT_FALSE(text_model());

    // A text model is not the OCR's to unload.
    const fs::path plain = models_->path() / "vision" / "model.gguf";
    // Loads the same model.gguf that the vision fixture uses, but under the name story.gguf,
    // without the ocr folder in it. Unload therefore has to go by the name under which the engine
    // holds the model, not by the kind of file.
    ASSERT_TRUE(local_ai_->text_engine.run_with_engine(
        [&](local_ai::TextEngine& engine) { return local_ai::ensure_loaded(engine, "story.gguf", plain, std::nullopt); }));
    ASSERT_TRUE(call(&commands::local_ocr_unload, "local_ocr_unload", Json::object()));
    EXPECT_EQ(text_model(), "story.gguf");
}

TEST_F(OcrCommands, NoRoomForTheTransformerIsRefusedAndNothingStays) {
    install("paddle", "pd");
    // Replaces the real memory figures with 64 << 30 = 68719476736 and 1000, too little for even
    // this tiny model. TearDown puts the real source back.
    models::set_system_memory_source([] { return models::SystemMemory{64ull << 30, 1000, false}; });
    auto text = recognize(Json{{"model", "pd"}, {"image", png_base64(16, 16)}});
    ASSERT_FALSE(text);
    EXPECT_TRUE(text.error().starts_with("not enough memory")) << text.error();
    // A refusal must leave neither an engine nor an entry, or the registry would go on counting
    // memory that nobody holds.
    EXPECT_FALSE(ocr_loaded());
    EXPECT_FALSE(resident("OCR"));
}

// Rewrites a JSON file of a model folder through `edit`.
void edit_json(const fs::path& file, const std::function<void(nlohmann::json&)>& edit) {
    std::ifstream in(file);
    nlohmann::json doc = nlohmann::json::parse(in);
    // The document is fully parsed before the same path is opened with trunc, which empties it.
    // parse throws on malformed JSON, and then the file is left as it was.
    in.close();
    edit(doc);
    std::ofstream(file, std::ios::trunc) << doc.dump();
}

// Malformed transformer folders: each load fails with its own message
// before the multimodal library sees a tensor it would assert on, leaves
// no engine, no residency entry and no projector temporary, and the next
// good model loads and reads (sweeping a temporary a crashed run left).
TEST_F(OcrCommands, MalformedTransformerFoldersAreRefusedAndTheSlotStaysUsable) {
    // The good model, used after every bad one to show that the slot still works; it is never
    // spoiled.
    install("paddle", "pd");
    // The lambdas below that build tensor names hold this by reference, so it must outlive the
    // list of cases.
    const std::string vision = "visual.vision_model.encoder.layers.0.";
    struct Case {
        const char* what;
        // Receives the folder of a fresh copy. An ASSERT inside it leaves only the lambda, so the
        // failure is recorded and the loop carries on.
        std::function<void(const fs::path&)> spoil;
        // The beginning of the error to expect, or several of them separated by '|'.
        std::string error_start;
    };
    const std::vector<Case> cases = {
        // Refused by the tokenizer's reader or, when it lets it pass, by the
        // language model's vocabulary: either way a load error.
        {"an added token whose special flag is a number",
         [](const fs::path& f) {
             edit_json(f / "tokenizer.json", [](nlohmann::json& t) { t["added_tokens"][0]["special"] = 1; });
         },
         "build model: an added token's `special` is not true or false|load tokenizer.json: "},
        {"a transposed vision matrix",
         [&](const fs::path& f) { ASSERT_TRUE(testing::transpose_tensor(f / "model.safetensors", vision + "mlp.fc1.weight")); },
         "build model: tensor " + vision + "mlp.fc1.weight has shape"},
        {"a transposed merger matrix",
         [](const fs::path& f) { ASSERT_TRUE(testing::transpose_tensor(f / "model.safetensors", "mlp_AR.linear_2.weight")); },
         "build model: tensor mlp_AR.linear_2.weight has shape"},
        {"a missing vision bias",
         [&](const fs::path& f) { ASSERT_TRUE(testing::drop_tensor(f / "model.safetensors", vision + "self_attn.q_proj.bias")); },
         "build model: missing tensor " + vision + "self_attn.q_proj.bias"},
        {"language biases the configuration promises",
         [](const fs::path& f) { edit_json(f / "config.json", [](nlohmann::json& c) { c["use_bias"] = true; }); },
         "build model: missing tensor model.layers.0.self_attn."},
        {"a vocab_size of four billion",
         [](const fs::path& f) { edit_json(f / "config.json", [](nlohmann::json& c) { c["vocab_size"] = 4'000'000'000u; }); },
         "build model: tensor model.embed_tokens.weight has shape"},
        {"a billion language layers",
         [](const fs::path& f) {
             edit_json(f / "config.json", [](nlohmann::json& c) { c["num_hidden_layers"] = 1'000'000'000; });
         },
         "build model: the language model's num_hidden_layers does not fit model.safetensors"},
    };
    const std::string picture = png_base64(16, 16);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Clears the previous case's damage, and install needs the folder empty. remove_all on a
        // missing path is no error, so the first pass works too.
        fs::remove_all(root_ / "bad");
        install("paddle", "bad");
        c.spoil(root_ / "bad");
        auto r = recognize(Json{{"model", "bad"}, {"image", picture}, {"maxLength", 4}});
        ASSERT_FALSE(r);
        bool expected = false;
        for (std::size_t from = 0; from <= c.error_start.size();) {  // '|' separates the accepted beginnings
            // Without a further '|' find gives npos, and min cuts it to the length. For "ab|c" the
            // pieces are "ab" with bar = 2 and "c" with bar = 4; from then becomes 5, past the
            // length, and the loop ends. An empty piece would match any error.
            const std::size_t bar = std::min(c.error_start.find('|', from), c.error_start.size());
            expected = expected || r.error().starts_with(c.error_start.substr(from, bar - from));
            from = bar + 1;
        }
        EXPECT_TRUE(expected) << r.error();
        EXPECT_FALSE(ocr_loaded());
        EXPECT_FALSE(resident("OCR"));
        const fs::path cache = app_->dirs().cache;
        // The folder need not exist yet when a load fails early, and is_empty throws on a missing
        // path, so existence is asked first.
        EXPECT_TRUE(!fs::exists(cache) || fs::is_empty(cache));

        // What a run that died during a load would have left behind.
        fs::create_directories(cache);
        // Named like the projector's temporary file, so that the next load takes it for its own
        // leftover.
        std::ofstream(cache / "paddleocr-projector-Ab12Cd") << "stale";
        auto good = recognize(Json{{"model", "pd"}, {"image", picture}, {"maxLength", 4}});
        ASSERT_TRUE(good) << good.error();
        EXPECT_TRUE(ocr_loaded());
        EXPECT_TRUE(resident("OCR"));
        // Fails if either the stale file or the temporary of this load is still there.
        EXPECT_TRUE(fs::is_empty(cache));
        // Empties the slot before the next case; otherwise the good engine and its entry could be
        // taken for something the next bad load left behind.
        ASSERT_TRUE(call(&commands::local_ocr_unload, "local_ocr_unload", Json::object()));
    }
}

}  // namespace
}  // namespace quill
