// The tiny pipelines of both families end to end through local_image_generate
// over the headless app and the real model store: the PNG reply, the same
// bytes for the same seed, the guidance batch and the VAE's factor; and two
// whole steps of each against the PyTorch reference's (pipeline_reference.py
// writes goldens/pipeline.json from the same tiny weights).
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <nlohmann/json.hpp>

#include "command_harness.hpp"
#include "core/compute_threads.hpp"
#include "models/residency.hpp"
#include "local_image/image_commands.hpp"
#include "local_image/image_engine.hpp"
#include "local_image/networks.hpp"
#include "ml/picture.hpp"
#include "temp_folder.hpp"
#include "tiny_diffusion.hpp"

namespace {

namespace fs = std::filesystem;
namespace commands = quill::commands;
namespace image = quill::local_image;
using quill::json::Json;

// Generates pictures through the local_image_generate command and then looks at the stages in
// between by means of a trace. SetUp puts both tiny models where the app's store finds them;
// generate() makes the command load an engine into the state's slot, and trace() repeats a
// generation on that engine. So trace() needs an earlier generate() with the same id. The
// reference test takes another way and loads its engines straight from the folders. Tiny pipelines
// are switched on before the first test, since the weights written here only fit those.
struct TinyOnOneThread : ::testing::Environment {
    void SetUp() override {
        quill::set_compute_threads(1);
        image::use_tiny_pipelines(true);
    }
};
const auto* const k_env = ::testing::AddGlobalTestEnvironment(new TinyOnOneThread);

const fs::path k_tokenizer = fs::path(QUILL_IMAGE_TEST_DIR) / "fixtures" / "tokenizer.json";

class Pipeline : public ::testing::Test {
protected:
    void SetUp() override {
        app_ = std::make_unique<shell::testing::HeadlessApp>(dir_.path());
        // The command works on the state managed by the app, and state_ points at that same
        // object, which is how trace() reaches the engine the command loaded. The pointer is good
        // only while app_ lives.
        state_ = &app_->manage(std::make_shared<quill::local_image::LocalImageState>());
        harness_ = std::make_unique<quill::testing::CommandHarness>(*app_);
        for (const char* id : {"sd15", "turbo"}) {
            const fs::path folder = dir_ / "data" / "local-models" / "image" / id;
            auto written = quill::fixtures::write_tiny_diffusion(folder, image::tiny_pipeline(image::image_family(id)));
            ASSERT_TRUE(written) << written.error();
            fs::copy_file(k_tokenizer, folder / "tokenizer.json");
        }
    }
    // The record of resident engines is kept outside the fixture. Dropping the image entry here,
    // before the members are destroyed, keeps it from outliving this test's app and state.
    void TearDown() override { quill::models::forget_resident(quill::models::engine_kind::image); }

    std::vector<std::uint8_t> generate(const std::string& id, std::uint64_t seed, int steps) {
        auto c = harness_->call("local_image_generate",
                                Json{{"request", Json{{"model", id}, {"prompt", "the red cat"}, {"steps", steps},
                                                      {"seed", seed}}}});
        auto r = commands::local_image_generate(c);
        EXPECT_TRUE(r) << (r ? "" : r.error());
        // A failed call is already recorded by the EXPECT above. Returning no bytes lets the test
        // go on, so two failed runs comparing equal cannot turn it green.
        if (!r) return {};
        auto* bytes = std::get_if<quill::Bytes>(&r->value);
        EXPECT_TRUE(bytes);
        return bytes ? *bytes : std::vector<std::uint8_t>{};
    }
    image::GenerationTrace trace(const std::string& id, unsigned steps, std::uint64_t seed) {
        // *guard is the lock, **guard the slot's content, which may be empty, and ***guard the
        // engine. The lock is held until the trace is done and released on return.
        auto guard = state_->slot.lock("image engine");
        EXPECT_TRUE(guard && **guard && (**guard)->model_id == id);
        auto t = image::trace_generation(***guard, "the red cat", steps, seed);
        EXPECT_TRUE(t) << t.error();
        return std::move(*t);
    }

    // Members are destroyed in reverse order: the harness before the app it refers to, and the
    // folder last, after the app that works in it.
    quill::testing::TempFolder dir_{"image-pipe"};
    std::unique_ptr<shell::testing::HeadlessApp> app_;
    quill::local_image::LocalImageState* state_ = nullptr;
    std::unique_ptr<quill::testing::CommandHarness> harness_;
};

void expect_rgb_512(const std::vector<std::uint8_t>& png) {
    auto picture = quill::ml::decode_picture(png);
    ASSERT_TRUE(picture);
    EXPECT_EQ(quill::ml::sniff_picture_format(png), quill::ml::PictureFormat::png);
    EXPECT_EQ(picture->width, 512u);
    EXPECT_EQ(picture->height, 512u);
    EXPECT_EQ(picture->layout, quill::ml::PixelLayout::rgb8);
    // A random network's picture is not one flat colour.
    const auto [lo, hi] = std::minmax_element(picture->pixels.begin(), picture->pixels.end());
    EXPECT_LT(*lo, *hi);
}

TEST_F(Pipeline, Sd15GivesTheSamePngForTheSameSeed) {
    const auto first = generate("sd15", 42, 1);
    expect_rgb_512(first);
    // Runs again in the same app, so anything the first run leaves behind that affects the picture
    // would show as different bytes.
    EXPECT_EQ(generate("sd15", 42, 1), first);
    EXPECT_NE(generate("sd15", 43, 1), first);
}

TEST_F(Pipeline, SdxlTurboGivesTheSamePngForTheSameSeed) {
    // With two steps the seed must also settle the noise drawn between them, not just the starting
    // latents.
    const auto first = generate("turbo", 7, 2);
    expect_rgb_512(first);
    EXPECT_EQ(generate("turbo", 7, 2), first);
    EXPECT_NE(generate("turbo", 8, 2), first);
}

// Guidance only for "sd15"; the latents reach the VAE divided by the
// family's own factor; the trace's picture is the reply's.
TEST_F(Pipeline, GuidanceBatchAndTheVaeFactorPerFamily) {
    struct Case {
        const char* id;
        int batch;
        float factor;
        std::size_t cross;
    };
    for (const Case& c : {Case{"sd15", 2, 0.18215f, 32}, Case{"turbo", 1, 0.13025f, 80}}) {
        const auto reply = generate(c.id, 5, 1);
        // Steps and seed come in the opposite order to generate(): both calls mean one step with
        // seed 5. The trace has to follow the reply, which loads this model into the slot.
        const auto t = trace(c.id, 1, 5);
        EXPECT_EQ(t.png, reply) << c.id;
        EXPECT_EQ(t.unet_batch, c.batch) << c.id;
        // For sd15 2 x 77 x 32 = 4928 values, for turbo 1 x 77 x 80 = 6160.
        EXPECT_EQ(t.conditioning.size(), static_cast<std::size_t>(c.batch) * 77 * c.cross) << c.id;
        EXPECT_EQ(t.timesteps.size(), 1u);
        ASSERT_EQ(t.vae_input.size(), t.latents.size());
        ASSERT_EQ(t.latents.size(), 4u * 64 * 64);
        // A sample of 169 of the 16384 values. A latent of 0.18215 must reach the sd15 decoder as
        // 1.
        for (std::size_t i = 0; i < t.latents.size(); i += 97)
            EXPECT_FLOAT_EQ(t.vae_input[i] * c.factor, t.latents[i]) << c.id << " " << i;
        if (c.batch == 2) {
            // The first half of the text batch is the empty prompt's: the
            // same whatever the prompt.
            auto guard = state_->slot.lock("image engine");
            // trace() has already given up its own lock, so the slot can be locked again here.
            // This one ends with the block, before the next round's generate() needs the slot.
            ASSERT_TRUE(guard && **guard);
            auto other = image::trace_generation(***guard, "a dog", 1, 5);
            ASSERT_TRUE(other) << other.error();
            const auto half = static_cast<std::ptrdiff_t>(t.conditioning.size() / 2);
            EXPECT_TRUE(std::equal(t.conditioning.begin(), t.conditioning.begin() + half, other->conditioning.begin()));
            // The second half belongs to the prompt and must differ, or the prompt would not be
            // reaching the encoder.
            EXPECT_FALSE(std::equal(t.conditioning.begin() + half, t.conditioning.end(),
                                    other->conditioning.begin() + half));
        }
    }
}

// Every `stride`-th value of `all`.
std::vector<float> strided(const std::vector<float>& all, std::size_t stride) {
    std::vector<float> out;
    // Ten values with a stride of 4 give those at 0, 4 and 8. The stride must not be 0, or the
    // loop would not end.
    for (std::size_t i = 0; i < all.size(); i += stride) out.push_back(all[i]);
    return out;
}

// Largest difference relative to the reference's spread.
void expect_close(const std::vector<float>& ours, const nlohmann::json& theirs, double tolerance,
                  const std::string& what) {
    const auto ref = theirs.get<std::vector<double>>();
    ASSERT_EQ(ours.size(), ref.size()) << what;
    double worst = 0, spread = 0;
    for (std::size_t i = 0; i < ref.size(); ++i) {
        worst = std::max(worst, std::abs(ours[i] - ref[i]));
        spread = std::max(spread, std::abs(ref[i]));
    }
    EXPECT_LE(worst, tolerance * spread) << what << ": worst difference " << worst << " of " << spread;
}

// The encoders joined along the features, the guidance u + (c - u) x 7.5,
// the steps with their inputs' scale and fresh noise, the decoder's factor
// and the picture's bytes, as the published pipelines compute them.
TEST_F(Pipeline, TwoStepsOfEachFamilyMatchTheReference) {
    const auto golden = nlohmann::json::parse(std::ifstream(fs::path(QUILL_IMAGE_TEST_DIR) / "goldens" / "pipeline.json"));
    // The strides are read from the golden file, so the values picked here stay in line with those
    // its writer kept.
    const auto stride = golden["latent_stride"].get<std::size_t>();
    const auto pixel_stride = golden["pixel_stride"].get<std::size_t>();
    const auto steps = golden["steps"].get<unsigned>();
    for (const auto& [id, family] : {std::pair{"sd15", "sd15"}, std::pair{"turbo", "sdxl-turbo"}}) {
        const auto& g = golden[family];
        // The folder is named after the model id, while the golden file uses the family's name;
        // "turbo" is the one where they differ.
        auto engine = image::load_image_engine(dir_ / "data" / "local-models" / "image" / id, id);
        ASSERT_TRUE(engine) << engine.error();
        auto t = image::trace_generation(*engine, golden["prompt"].get<std::string>(), steps, g["seed"].get<std::uint64_t>());
        ASSERT_TRUE(t) << t.error();
        // The timesteps are compared exactly, without a tolerance, unlike the network results
        // below.
        EXPECT_EQ(t->timesteps, g["timesteps"].get<std::vector<double>>()) << id;
        expect_close(t->conditioning, g["conditioning"], 1e-5, std::string(id) + " text embeddings");
        expect_close(strided(t->latents, stride), g["latents"], 5e-3, std::string(id) + " latents");
        expect_close(strided(t->vae_input, stride), g["vae_input"], 5e-3, std::string(id) + " decoder input");
        auto picture = quill::ml::decode_picture(t->png);
        ASSERT_TRUE(picture);
        const auto want = g["pixels"].get<std::vector<int>>();
        std::size_t off = 0;
        int worst = 0;
        // i counts bytes of the interleaved RGB picture, not pixels, and k the golden values,
        // whose number ends the loop.
        for (std::size_t i = 0, k = 0; k < want.size(); i += pixel_stride, ++k) {
            const int d = std::abs(int(picture->pixels[i]) - want[k]);
            worst = std::max(worst, d);
            off += d > 1;
        }
        EXPECT_LE(worst, 2) << id;
        // A byte may be off by 2, but only in one of a hundred samples. The division rounds down:
        // 250 samples allow 2 such bytes, fewer than 100 allow none.
        EXPECT_LE(off, want.size() / 100) << id << ": bytes more than 1 apart";
    }
}

}  // namespace
