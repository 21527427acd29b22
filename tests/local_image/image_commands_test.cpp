// The picture commands through their real bodies over the headless app, the
// real model store under its data folder and the process-wide residency
// registry; the family table, the token handling with a small CLIP-style
// tokenizer, and the PNG reply read back by the picture decoder.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>

#include "command_harness.hpp"
#include "core/compute_threads.hpp"
#include "models/residency.hpp"
#include "local_image/image_commands.hpp"
#include "local_image/picture_output.hpp"
#include "local_image/prompt_tokens.hpp"
#include "ml/picture.hpp"
#include "safetensors_edit.hpp"
#include "temp_folder.hpp"
#include "tiny_diffusion.hpp"

namespace {

namespace fs = std::filesystem;
namespace commands = quill::commands;
namespace image = quill::local_image;
using quill::json::Json;
using quill::testing::TempFolder;

// Runs the image commands on a temporary data folder and checks their replies along with two
// pieces of state they share: the engine slot of the app and the "image" entry in the process-wide
// residency registry. This environment is set up before the first test and puts the whole program
// on one compute thread and tiny pipelines. Plain tests cover the step counts, the family table,
// prompt ids and PNG output. The ImageCommands fixture installs small model folders and calls the
// command bodies directly, often with a bad id, file or prompt that ends the command at a chosen
// step.
struct TinyOnOneThread : ::testing::Environment {
    void SetUp() override {
        quill::set_compute_threads(1);
        image::use_tiny_pipelines(true);
    }
};
// A namespace-scope initializer registers the environment before the tests are run. GoogleTest
// takes ownership of the object, so nothing here deletes it.
const auto* const k_env = ::testing::AddGlobalTestEnvironment(new TinyOnOneThread);

// Not UTF-8: generation stops at the tokenizer, after the engine is loaded.
constexpr const char* k_bad_prompt = "\xff";

const fs::path k_tokenizer = fs::path(QUILL_IMAGE_TEST_DIR) / "fixtures" / "tokenizer.json";

// No value means that no "image" slot is registered, which is different from an entry of 0 bytes;
// the tests rely on that to tell an unloaded engine from a loaded one.
std::optional<std::uint64_t> image_resident_bytes() {
    for (const auto& r : quill::models::residency_registry().snapshot())
        if (r.slot == "image") return r.bytes;
    return std::nullopt;
}

// The default open mode truncates, so writing over a good weights file replaces it whole and
// leaves no old bytes behind the new ones.
void write_file(const fs::path& p, const std::string& bytes) {
    std::ofstream(p, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

quill::ml::Tokenizer tiny_tokenizer() {
    auto t = quill::ml::Tokenizer::load(k_tokenizer);
    EXPECT_TRUE(t) << t.error();
    return std::move(*t);
}

class ImageCommands : public ::testing::Test {
protected:
    // The app keeps the state object and state_ only points to it, so the pointer is good for as
    // long as app_ lives. The harness is built over the same app.
    void SetUp() override {
        app_ = std::make_unique<shell::testing::HeadlessApp>(dir_.path());
        state_ = &app_->manage(std::make_shared<quill::local_image::LocalImageState>());
        harness_ = std::make_unique<quill::testing::CommandHarness>(*app_);
        // Has to be the place where the model store looks under the app's data folder: install
        // writes here, and the commands find the files by id alone.
        models_ = dir_ / "data" / "local-models" / "image";
    }
    // The registry outlives the fixture. Without this, an engine left loaded by one test would
    // still be counted in the next, where some checks expect no entry at all.
    void TearDown() override { quill::models::forget_resident(quill::models::engine_kind::image); }

    // A tiny pipeline of the id's family; `with_clip2` adds a second text
    // encoder's file to an "sd15" folder, and leaving it out takes it from
    // any other.
    fs::path install(const std::string& id, bool with_clip2 = true) {
        const fs::path folder = models_ / id;
        auto config = image::tiny_pipeline(image::image_family(id));
        // Doubling the only encoder puts a clip2 file into an "sd15" folder although that family
        // does not list one. The residency test uses it to show that a surplus file is not
        // counted.
        if (with_clip2 && config.encoders.size() == 1) config.encoders.push_back(config.encoders[0]);
        auto written = quill::fixtures::write_tiny_diffusion(folder, config);
        EXPECT_TRUE(written) << written.error();
        // fs::remove merely answers false for a file that is not there, so no check of the family
        // is needed.
        if (!with_clip2) fs::remove(folder / "clip2.safetensors");
        // Without an overwrite option copy_file throws if the target exists, so an id can be
        // installed again only after its folder has been removed, as the tests do between cases.
        fs::copy_file(k_tokenizer, folder / "tokenizer.json");
        return folder;
    }
    // Calls the given body itself; the name and payload only go into the call object that the
    // harness makes for it.
    commands::CommandResult call(commands::CommandHandler body, const char* name, Json payload) {
        auto c = harness_->call(name, std::move(payload));
        return body(c);
    }
    // Unwraps the lock result, then the guard, then the engine that may be absent. An empty string
    // stands for no engine as well as for a lock that was refused. The lock is released on return,
    // so the answer is a snapshot.
    std::string loaded_id() {
        auto guard = state_->slot.lock("image engine");
        return guard && **guard ? (**guard)->model_id : "";
    }

    // Members are destroyed in reverse order, so the harness goes before the app it was built on,
    // and the app before the folder that holds its data.
    TempFolder dir_{"image-cmd"};
    std::unique_ptr<shell::testing::HeadlessApp> app_;
    quill::local_image::LocalImageState* state_ = nullptr;
    std::unique_ptr<quill::testing::CommandHarness> harness_;
    fs::path models_;
};

TEST(ImageFamily, StepsByFamily) {
    struct Case {
        const char* id;
        std::optional<std::uint64_t> steps;
        unsigned expected;
    };
    // Without a count "sd15" gets 25 steps and the other ids get 2; "SD15" is one of those others,
    // since ids are matched by exact case. A given count is kept within 1 to 50: 0 becomes 1, 80
    // becomes 50 and 7 stays 7.
    for (const Case& c : {Case{"sd15", std::nullopt, 25}, Case{"sdxl-turbo", std::nullopt, 2},
                          Case{"SD15", std::nullopt, 2}, Case{"sd15", 0, 1}, Case{"mine", 0, 1},
                          Case{"sd15", 80, 50}, Case{"mine", 80, 50}, Case{"sd15", 50, 50}, Case{"mine", 7, 7},
                          Case{"sd15", std::numeric_limits<std::uint64_t>::max(), 50}})
        EXPECT_EQ(image::image_steps(c.id, c.steps), c.expected) << c.id;
}

TEST(ImageFamily, TableOfTheTwoFamilies) {
    EXPECT_TRUE(image::is_sd15_model("sd15"));
    EXPECT_FALSE(image::is_sd15_model("sd15 "));
    const auto& sd15 = image::image_family("sd15");
    // "turbo" is an arbitrary id here: what is not exactly "sd15" falls to the second family.
    const auto& xl = image::image_family("turbo");
    EXPECT_EQ(sd15.files, (std::vector<std::string>{"clip.safetensors", "unet.safetensors", "vae.safetensors",
                                                     "tokenizer.json"}));
    EXPECT_EQ(xl.files, (std::vector<std::string>{"clip.safetensors", "clip2.safetensors", "unet.safetensors",
                                                   "vae.safetensors", "tokenizer.json"}));
    EXPECT_TRUE(sd15.guidance);
    EXPECT_FALSE(xl.guidance);
    EXPECT_EQ(sd15.scheduler, image::SchedulerKind::ddim);
    EXPECT_EQ(xl.scheduler, image::SchedulerKind::euler_ancestral);
    // The SD 1.5 VAE's own factor, not the SDXL one.
    EXPECT_FLOAT_EQ(sd15.vae_scale, 0.18215f);
    EXPECT_FLOAT_EQ(xl.vae_scale, 0.13025f);
    EXPECT_EQ(sd15.pad_tokens, (std::vector<std::string_view>{"<|endoftext|>"}));
    // One entry for each text encoder: this family lists two clip files and so two pad names, the
    // other one of each.
    EXPECT_EQ(xl.pad_tokens, (std::vector<std::string_view>{"!", "!"}));
}

TEST(PromptTokens, ShortPromptsArePaddedWithTheFamilysToken) {
    const auto tok = tiny_tokenizer();
    const std::uint32_t sot = *tok.token_to_id("<|startoftext|>");
    const std::uint32_t eot = *tok.token_to_id("<|endoftext|>");
    const std::uint32_t bang = *tok.token_to_id("!");
    // An unknown pad name yields id 0. If "!" had that id too, the padding checks below would pass
    // even when the name was not found.
    ASSERT_NE(bang, 0u);

    auto ids = image::prompt_token_ids(tok, "<|endoftext|>", "The  CAT");
    ASSERT_TRUE(ids) << ids.error();
    ASSERT_EQ(ids->size(), 77u);
    // Case and the double space make no difference to the ids. The start token, two words and the
    // end token fill places 0 to 3, which leaves 73 places of padding up to 77.
    EXPECT_EQ((std::vector<std::uint32_t>(ids->begin(), ids->begin() + 4)),
              (std::vector<std::uint32_t>{sot, *tok.token_to_id("the</w>"), *tok.token_to_id("cat</w>"), eot}));
    for (std::size_t i = 4; i < 77; ++i) EXPECT_EQ((*ids)[i], eot) << i;

    auto xl = image::prompt_token_ids(tok, "!", "the cat");
    ASSERT_TRUE(xl) << xl.error();
    EXPECT_EQ((*xl)[3], eot);
    for (std::size_t i = 4; i < 77; ++i) EXPECT_EQ((*xl)[i], bang) << i;

    // An empty name means the end-of-text token; an unknown one means 0.
    EXPECT_EQ(image::pad_token_id(tok, ""), eot);
    EXPECT_EQ(image::pad_token_id(tok, "<pad>"), 0u);
    auto empty = image::prompt_token_ids(tok, "<pad>", "");
    ASSERT_TRUE(empty);
    // An empty prompt still has its start and end tokens; padding begins at place 2, here with the
    // 0 of the unknown name.
    EXPECT_EQ((*empty)[0], sot);
    EXPECT_EQ((*empty)[1], eot);
    EXPECT_EQ((*empty)[2], 0u);
}

TEST(PromptTokens, LongPromptsAreCutAt77) {
    const auto tok = tiny_tokenizer();
    std::string prompt;
    // Even turns add "cat" and odd ones "dog". With the start token at place 0, word i lands at
    // place i + 1, so the last place kept, 76, holds word 75, a "dog", and place 75 holds word 74,
    // a "cat".
    for (int i = 0; i < 100; ++i) prompt += i % 2 ? "dog " : "cat ";
    auto ids = image::prompt_token_ids(tok, "!", prompt);
    ASSERT_TRUE(ids) << ids.error();
    ASSERT_EQ(ids->size(), 77u);
    EXPECT_EQ(ids->front(), *tok.token_to_id("<|startoftext|>"));
    // The end-of-text token fell behind the cut.
    EXPECT_EQ(ids->back(), *tok.token_to_id("dog</w>"));
    EXPECT_EQ((*ids)[75], *tok.token_to_id("cat</w>"));

    // The arguments are the ids, the pad id and the wanted length: three ids cut to 2 lose the
    // last one, and one id stretched to 3 gains two pads of 9.
    EXPECT_EQ(image::fit_token_ids({1, 2, 3}, 9, 2), (std::vector<std::uint32_t>{1, 2}));
    EXPECT_EQ(image::fit_token_ids({1}, 9, 3), (std::vector<std::uint32_t>{1, 9, 9}));
}

TEST(PromptTokens, TextThatIsNotUtf8IsATokenizeError) {
    const auto tok = tiny_tokenizer();
    auto ids = image::prompt_token_ids(tok, "!", "\xff\xfe");
    ASSERT_FALSE(ids);
    // rfind with position 0 can match only at the very start, so this tests the prefix that names
    // the failed step and leaves the tokenizer's own wording open.
    EXPECT_EQ(ids.error().rfind("tokenize: ", 0), 0u) << ids.error();
}

TEST(PictureOutput, DecodedValuesBecomeRgbBytes) {
    // 2 x 1 picture: planes red, green, blue.
    const std::vector<float> decoded = {-1.0f, 1.0f, 0.0f, 3.0f, -5.0f, 0.5f};
    auto png = image::decoded_to_png(decoded, 2, 1);
    ASSERT_TRUE(png) << png.error();
    auto picture = quill::ml::decode_picture(*png);
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->width, 2u);
    EXPECT_EQ(picture->height, 1u);
    EXPECT_EQ(picture->layout, quill::ml::PixelLayout::rgb8);
    // Values from -1 to 1 map to 0 to 255, with the fraction dropped and the rest clamped: 0 gives
    // 127.5 and so 127, 0.5 gives 191.25 and so 191, while 3 ends at 255 and -5 at 0. The planes
    // are interleaved, so the first pixel takes -1, 0 and -5.
    EXPECT_EQ(picture->pixels, (std::vector<std::uint8_t>{0, 127, 0, 255, 255, 191}));

    // A decoder that gives NaN (or infinities) still gives bytes: NaN is black.
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    const std::vector<float> not_numbers = {nan, -inf, nan, inf, nan, nan};
    auto broken = image::decoded_to_png(not_numbers, 2, 1);
    ASSERT_TRUE(broken) << broken.error();
    auto dark = quill::ml::decode_picture(*broken);
    ASSERT_TRUE(dark);
    EXPECT_EQ(dark->pixels, (std::vector<std::uint8_t>{0, 0, 0, 0, 255, 0}));  // planes: R = NaN, -inf; G = NaN, +inf

    // A 2 x 1 picture needs 2 * 1 * 3 = 6 values. An empty buffer, one value too few and one too
    // many are each refused before any PNG is made.
    for (std::size_t n : {0u, 5u, 7u}) {
        auto bad = image::decoded_to_png(std::vector<float>(n, 0.0f), 2, 1);
        ASSERT_FALSE(bad);
        EXPECT_EQ(bad.error(), "image buffer size");
    }
}

TEST_F(ImageCommands, ReadinessTestsTheFamilysFiles) {
    auto ready = [&](const std::string& id) {
        auto r = call(commands::local_image_model_ready, "local_image_model_ready", Json{{"model", id}});
        EXPECT_TRUE(r) << (r ? "" : r.error());
        // The && keeps the variant closed when the command failed; such a reply counts as not
        // ready, after the expectation above has recorded the error.
        return r && std::get<Json>(r->value).get<bool>();
    };
    EXPECT_FALSE(ready("sd15"));
    const fs::path sd15 = install("sd15", /*with_clip2=*/false);
    EXPECT_TRUE(ready("sd15"));
    install("turbo", /*with_clip2=*/false);
    // The same lack of clip2 that "sd15" passes with makes this family unready, because each id is
    // measured against its own family's list.
    EXPECT_FALSE(ready("turbo"));
    fs::remove_all(models_ / "turbo");
    install("turbo");
    EXPECT_TRUE(ready("turbo"));
    fs::remove(sd15 / "tokenizer.json");
    EXPECT_FALSE(ready("sd15"));
}

TEST_F(ImageCommands, IdsWithASlashAreRefused) {
    const Json id = "a/b";
    auto gen = call(commands::local_image_generate, "local_image_generate",
                    Json{{"request", Json{{"model", id}, {"prompt", "x"}}}});
    auto ready = call(commands::local_image_model_ready, "local_image_model_ready", Json{{"model", id}});
    auto del = call(commands::local_image_delete_model, "local_image_delete_model", Json{{"model", id}});
    for (const auto* r : {&gen, &ready, &del}) {
        ASSERT_FALSE(*r);
        EXPECT_EQ(r->error(), "invalid image model id: a/b");
    }
    // A path built from "a/b" would have created "a" on the way, so its absence shows that the
    // refused id left no folder behind.
    EXPECT_FALSE(fs::exists(models_ / "a"));
}

TEST_F(ImageCommands, RequestsAsObjectsOrArrays) {
    // The bad id serves as a probe: it is complained about only after the request has been read,
    // so this error proves that the shape was accepted. The object form allows null for steps and
    // ignores a key it does not know.
    for (const Json& request : {Json{{"model", "a/b"}, {"prompt", "x"}, {"steps", nullptr}, {"other", 1}},
                                Json::array({"a/b", "x", 3, nullptr})}) {
        auto r = call(commands::local_image_generate, "local_image_generate", Json{{"request", request}});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "invalid image model id: a/b") << request.dump();
    }
    // The array form holds all four values.
    auto short_array = call(commands::local_image_generate, "local_image_generate",
                            Json{{"request", Json::array({"a/b", "x"})}});
    ASSERT_FALSE(short_array);
    EXPECT_NE(short_array.error().find("4 elements"), std::string::npos) << short_array.error();
    auto missing = call(commands::local_image_generate, "local_image_generate",
                        Json{{"request", Json{{"model", "sd15"}}}});
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().find("prompt"), std::string::npos) << missing.error();
    auto negative = call(commands::local_image_generate, "local_image_generate",
                         Json{{"request", Json{{"model", "sd15"}, {"prompt", "x"}, {"seed", -1}}}});
    EXPECT_FALSE(negative);
}

TEST_F(ImageCommands, TheEngineLoadsOnceAndIsCountedForItsFamilysFiles) {
    const fs::path folder = install("sd15");
    std::uint64_t sd15_bytes = 0;
    // Summed over the family's list and not over the folder, since install also left a clip2 file
    // there.
    for (const auto& f : image::image_family("sd15").files) sd15_bytes += fs::file_size(folder / f);

    const Json request = Json{{"model", "sd15"}, {"prompt", k_bad_prompt}, {"steps", 3}, {"seed", 7}};
    auto r = call(commands::local_image_generate, "local_image_generate", Json{{"request", request}});
    ASSERT_FALSE(r);
    // A failed generation leaves the engine loaded.
    EXPECT_EQ(r.error().rfind("tokenize: ", 0), 0u) << r.error();
    EXPECT_EQ(loaded_id(), "sd15");
    // Four files: clip2.safetensors is in the folder but not the need.
    EXPECT_EQ(image_resident_bytes(), static_cast<std::uint64_t>(static_cast<double>(sd15_bytes) * 1.25));

    install("turbo");
    std::uint64_t turbo_bytes = 0;
    for (const auto& f : image::image_family("turbo").files) turbo_bytes += fs::file_size(models_ / "turbo" / f);
    // The two sums have to differ, or the check after the switch could not tell the new figure
    // from the old one left in place.
    ASSERT_GT(turbo_bytes, sd15_bytes);
    auto t = call(commands::local_image_generate, "local_image_generate",
                  Json{{"request", Json{{"model", "turbo"}, {"prompt", k_bad_prompt}}}});
    ASSERT_FALSE(t);
    EXPECT_EQ(loaded_id(), "turbo");
    // There is one slot and one entry: loading the second model replaces the first engine, and the
    // figure is replaced with it, not added to.
    EXPECT_EQ(image_resident_bytes(), static_cast<std::uint64_t>(static_cast<double>(turbo_bytes) * 1.25));

    // Deleting another id leaves the engine; deleting its own drops it.
    ASSERT_TRUE(call(commands::local_image_delete_model, "local_image_delete_model", Json{{"model", "sd15"}}));
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_EQ(loaded_id(), "turbo");
    ASSERT_TRUE(call(commands::local_image_delete_model, "local_image_delete_model", Json{{"model", "turbo"}}));
    EXPECT_EQ(loaded_id(), "");
    EXPECT_FALSE(image_resident_bytes());
    EXPECT_FALSE(fs::exists(models_ / "turbo"));
    // A folder that is not there is no error.
    auto again = call(commands::local_image_delete_model, "local_image_delete_model", Json{{"model", "turbo"}});
    ASSERT_TRUE(again);
    EXPECT_TRUE(std::get<Json>(again->value).is_null());
}

TEST_F(ImageCommands, UnloadDropsTheEngineAndItsResidency) {
    install("sd15");
    ASSERT_FALSE(call(commands::local_image_generate, "local_image_generate",
                      Json{{"request", Json{{"model", "sd15"}, {"prompt", k_bad_prompt}}}}));
    ASSERT_EQ(loaded_id(), "sd15");
    ASSERT_TRUE(image_resident_bytes());
    auto r = call(commands::local_image_unload, "local_image_unload", Json::object());
    ASSERT_TRUE(r);
    EXPECT_TRUE(std::get<Json>(r->value).is_null());
    EXPECT_EQ(loaded_id(), "");
    EXPECT_FALSE(image_resident_bytes());
    // Unloading an already empty slot succeeds too, so a caller need not know whether an engine is
    // loaded.
    EXPECT_TRUE(call(commands::local_image_unload, "local_image_unload", Json::object()));
}

TEST_F(ImageCommands, FailedLoadsNameTheirStepAndLeaveNothingResident) {
    struct Case {
        const char* id;
        const char* broken;
        const char* prefix;
    };
    // Each case spoils one file of an otherwise complete folder, so the prefix of the reply must
    // name the step that reads that file.
    for (const Case& c : {Case{"sd15", "tokenizer.json", "load tokenizer.json: "},
                          Case{"sd15", "clip.safetensors", "build clip: "},
                          Case{"turbo", "clip2.safetensors", "build clip2: "},
                          Case{"sd15", "unet.safetensors", "build unet: "},
                          Case{"turbo", "vae.safetensors", "build vae: "}}) {
        const fs::path folder = install(c.id);
        // Three bytes are not valid JSON, and they are too short for the eight-byte header length
        // that opens a safetensors file, so the load fails for either kind.
        write_file(folder / c.broken, "bad");
        auto r = call(commands::local_image_generate, "local_image_generate",
                      Json{{"request", Json{{"model", c.id}, {"prompt", "x"}}}});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().rfind(c.prefix, 0), 0u) << r.error();
        EXPECT_EQ(loaded_id(), "");
        EXPECT_FALSE(image_resident_bytes()) << c.broken;
        // "sd15" and "turbo" come up again in later cases, and install needs the folder gone by
        // then.
        fs::remove_all(folder);
    }
    // No folder at all: the tokenizer is the first file read.
    auto none = call(commands::local_image_generate, "local_image_generate",
                     Json{{"request", Json{{"model", "nothing"}, {"prompt", "x"}}}});
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().rfind("load tokenizer.json: ", 0), 0u) << none.error();
}

// Failing loads and runs, each followed by a good generation: the failures
// answer their own text, the engine is either gone with its entry or kept
// with it, and after a generation the engine holds its weights only (the
// compute buffer the registry does not count is freed).
TEST_F(ImageCommands, FailuresLeaveTheEngineUsableAndGenerationsFreeTheirBuffer) {
    const fs::path good = install("turbo");
    std::uint64_t turbo_bytes = 0;
    for (const auto& f : image::image_family("turbo").files) turbo_bytes += fs::file_size(good / f);
    const auto want_bytes = static_cast<std::uint64_t>(static_cast<double>(turbo_bytes) * 1.25);
    const Json good_request = Json{{"model", "turbo"}, {"prompt", "a lighthouse"}, {"steps", 1}, {"seed", 3}};
    // No value means that no engine could be reached, while 0 means an engine whose compute buffer
    // has been freed. Comparing with 0u therefore also requires that the engine is still there.
    auto buffer_bytes = [&]() -> std::optional<std::uint64_t> {
        auto guard = state_->slot.lock("image engine");
        if (!guard || !**guard) return std::nullopt;
        return (**guard)->runner.buffer_bytes();
    };
    auto generate_good = [&] {
        auto r = call(commands::local_image_generate, "local_image_generate", Json{{"request", good_request}});
        // An ASSERT inside a lambda leaves only the lambda, so after a failed good run the rest of
        // the case is still carried out.
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(loaded_id(), "turbo");
        EXPECT_EQ(image_resident_bytes(), want_bytes);
        EXPECT_EQ(buffer_bytes(), 0u);
    };
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> spoil;  // none: a run of the loaded engine
        Json request;
        std::string error_start;
        // The two spoiled cases ask for another id than the loaded "turbo". The good engine has
        // been given up by the time the new load fails, so the slot and the registry end empty.
        // The bad prompt goes to "turbo" itself and fails after loading, so that engine stays with
        // its figure.
        bool keeps_engine;
    };
    const std::vector<Case> cases = {
        {"a transposed UNet kernel",
         [](const fs::path& f) { ASSERT_TRUE(quill::testing::transpose_tensor(f / "unet.safetensors", "conv_in.weight")); },
         Json{{"model", "sdxl-turbo"}, {"prompt", "x"}}, "build unet: ", false},
        {"a missing decoder tensor",
         [](const fs::path& f) { ASSERT_TRUE(quill::testing::drop_tensor(f / "vae.safetensors", "decoder.conv_in.weight")); },
         Json{{"model", "sdxl-turbo"}, {"prompt", "x"}}, "build vae: ", false},
        {"a prompt that is not UTF-8", nullptr, Json{{"model", "turbo"}, {"prompt", k_bad_prompt}}, "tokenize: ", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case begins with "turbo" loaded and its buffer freed. After a case that emptied the
        // slot, this run also shows that the model can be loaded again.
        generate_good();
        if (c.spoil) c.spoil(install("sdxl-turbo"));
        auto r = call(commands::local_image_generate, "local_image_generate", Json{{"request", c.request}});
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().starts_with(c.error_start)) << r.error();
        if (c.keeps_engine) {
            EXPECT_EQ(loaded_id(), "turbo");
            EXPECT_EQ(image_resident_bytes(), want_bytes);
            EXPECT_EQ(buffer_bytes(), 0u);
        } else {
            EXPECT_EQ(loaded_id(), "");
            EXPECT_FALSE(image_resident_bytes());
            fs::remove_all(models_ / "sdxl-turbo");
        }
    }
    // Follows the last case, which has no next turn of the loop to prove that the engine still
    // works.
    generate_good();
}

}  // namespace
