// The text encoders, the UNet and the VAE decoder on ggml against goldens
// of the PyTorch reference (diffusion_reference.py) on the same tiny
// random pipelines, written here again by the fixture writer.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>

#include "core/compute_threads.hpp"
#include "ggml.h"
#include "graph_ops.hpp"
#include "local_image/networks.hpp"
#include "local_image/prompt_tokens.hpp"
#include "temp_folder.hpp"
#include "tiny_diffusion.hpp"

namespace {

namespace fs = std::filesystem;
namespace image = quill::local_image;
using nlohmann::json;

// Runs the tiny text encoders, UNet and VAE decoder and holds their results against stored
// goldens, against graphs of ggml's own operations and against the weight files themselves.
// Networks writes those files once for the suite into one shared folder. A typical test takes the
// tensor list from the family's config, loads the weights against it, feeds wave() inputs through
// the network with the fixture's runner and hands the result to expect_close. Tests that alter a
// file work on a copy under another name, because the originals serve the other tests too.
struct OneThread : ::testing::Environment {
    void SetUp() override { quill::set_compute_threads(1); }
};
// Registration happens while statics are initialised, before the tests run. GoogleTest takes
// ownership of the object and deletes it, so nothing here may.
const auto* const k_one_thread = ::testing::AddGlobalTestEnvironment(new OneThread);

const fs::path k_here = QUILL_IMAGE_TEST_DIR;

const json& goldens() {
    // Parsed on the first call and kept until the program ends, so the references tests take into
    // it stay valid. An unreadable file makes json::parse throw instead of giving an empty object.
    static const json g = json::parse(std::ifstream(k_here / "goldens" / "networks.json"));
    return g;
}

// The inputs the reference makes: scale * sin(a * i + b).
std::vector<float> wave(std::size_t n, double a, double b, double scale) {
    std::vector<float> out(n);
    // Computed in double and narrowed once at the end. With a = 0.37, b = 0.1 and scale = 1 the
    // list begins sin(0.1) = 0.0998, sin(0.47) = 0.4529. The constants passed by the golden tests
    // belong to the goldens and cannot change alone.
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<float>(scale * std::sin(a * static_cast<double>(i) + b));
    return out;
}

// Largest difference relative to the reference's spread.
void expect_close(const std::vector<float>& ours, const json& theirs, double tolerance, const char* what) {
    const auto ref = theirs.get<std::vector<float>>();
    // Keeps the loop from indexing past the shorter list. The assertion leaves only this helper;
    // the calling test goes on.
    ASSERT_EQ(ours.size(), ref.size()) << what;
    double worst = 0, spread = 0;
    for (std::size_t i = 0; i < ref.size(); ++i) {
        worst = std::max(worst, std::abs(static_cast<double>(ours[i]) - ref[i]));
        // The spread is the largest magnitude in the reference, not maximum minus minimum. With a
        // tolerance of 1e-4 and a largest value of 2, each element may be off by 2e-4, including
        // those near zero. A reference of zeros alone would demand an exact match.
        spread = std::max(spread, std::abs(static_cast<double>(ref[i])));
    }
    EXPECT_LE(worst, tolerance * spread) << what << ": worst difference " << worst << " of " << spread;
}

class Networks : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Static because GoogleTest builds a new fixture object for each test, while the files are
        // written once before the first of them.
        dir_ = new quill::testing::TempFolder("image-nets");
        for (const char* family : {"sd15", "sdxl-turbo"}) {
            auto written = quill::fixtures::write_tiny_diffusion(*dir_ / family,
                                                                 image::tiny_pipeline(image::image_family(family)));
            ASSERT_TRUE(written) << written.error();
        }
        // Its VAE is compared with the same golden as the plain "sd15" folder, so both folders
        // must hold equal VAE values and differ in the attention names only.
        auto older = quill::fixtures::write_tiny_diffusion(*dir_ / "sd15-older-vae", config("sd15"), 0x5d15,
                                                           quill::fixtures::VaeAttentionNames::older);
        ASSERT_TRUE(older) << older.error();
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    static image::PipelineConfig config(const char* family) { return image::tiny_pipeline(image::image_family(family)); }
    // Opens one weights file of a family and loads it against the list t. The opened file is
    // closed when this returns while the weights are still used, so callers depend on the weights
    // having data of their own. The checks are EXPECT because ASSERT needs a function returning
    // void.
    static image::NetworkWeights load(const char* family, const char* file, const std::vector<image::TensorShape>& t,
                                      image::WeightPrecision p) {
        auto mapped = quill::ml::SafetensorsFile::open(*dir_ / family / file);
        EXPECT_TRUE(mapped) << mapped.error();
        auto w = image::NetworkWeights::load(*mapped, t, p);
        EXPECT_TRUE(w) << w.error();
        return std::move(*w);
    }
    static quill::ml::Tokenizer tokenizer() {
        return std::move(*quill::ml::Tokenizer::load(k_here / "fixtures" / "tokenizer.json"));
    }

    static quill::testing::TempFolder* dir_;
    // New for each test but reused within one, so a test with several calls also runs them one
    // after another on the same runner.
    image::GraphRunner runner_;
};
quill::testing::TempFolder* Networks::dir_ = nullptr;

TEST_F(Networks, Sd15TextEncoderMatchesTheReference) {
    const auto c = config("sd15");
    const auto& g = goldens()["sd15_clip"];
    auto ids = image::prompt_token_ids(tokenizer(), "<|endoftext|>", goldens()["prompt"].get<std::string>());
    ASSERT_TRUE(ids);
    // Checked before the encoder runs, so that a tokenizer difference shows up as wrong ids and
    // not as an unexplained difference in the hidden states.
    EXPECT_EQ(*ids, g["ids"].get<std::vector<std::uint32_t>>());
    auto w = load("sd15", "clip.safetensors", image::clip_tensors(c.encoders[0]), image::WeightPrecision::f32);
    auto out = image::run_clip(runner_, w, c.encoders[0], *ids, 1);
    ASSERT_TRUE(out) << out.error();
    expect_close(out->hidden, g["hidden"], 1e-4, "last layer after the final norm");
    // This encoder yields no pooled feature, and that must come back as an empty vector, not as a
    // filled one.
    EXPECT_TRUE(out->pooled.empty());
}

TEST_F(Networks, SdxlTextEncodersMatchTheReference) {
    const auto c = config("sdxl-turbo");
    const auto& g = goldens()["sdxl_clip"];
    // Both encoders get this one id list. It is made with "!" where the sd15 test passes
    // "<|endoftext|>", and the golden ids reflect that.
    auto ids = image::prompt_token_ids(tokenizer(), "!", goldens()["prompt"].get<std::string>());
    ASSERT_TRUE(ids);
    EXPECT_EQ(*ids, g["ids"].get<std::vector<std::uint32_t>>());
    auto w1 = load("sdxl-turbo", "clip.safetensors", image::clip_tensors(c.encoders[0]), image::WeightPrecision::f32);
    auto w2 = load("sdxl-turbo", "clip2.safetensors", image::clip_tensors(c.encoders[1]), image::WeightPrecision::f32);
    auto first = image::run_clip(runner_, w1, c.encoders[0], *ids, 1);
    auto second = image::run_clip(runner_, w2, c.encoders[1], *ids, 1);
    ASSERT_TRUE(first && second);
    expect_close(first->hidden, g["hidden"], 1e-4, "penultimate layer of the first encoder");
    expect_close(second->hidden, g["hidden2"], 1e-4, "penultimate layer of the second encoder");
    // The pooled feature is taken from the second encoder, so it is the one compared here.
    expect_close(second->pooled, g["pooled"], 1e-4, "projected end-of-text feature");
}

// 16-bit weights: ggml multiplies them with activations rounded to 16 bits.
TEST_F(Networks, Sd15UNetCallMatchesTheReference) {
    const auto c = config("sd15");
    auto w = load("sd15", "unet.safetensors", image::unet_tensors(c.unet), image::WeightPrecision::f16);
    // Two items of 4 channels of 16 x 16, 2048 values; the context below is two items of 77 tokens
    // with 32 features, 4928 values. Both must be sized for in.batch.
    const auto x = wave(2 * 4 * 16 * 16, 0.37, 0.1, 1.0);
    const auto ctx = wave(2 * 77 * 32, 0.11, 1.0, 0.5);
    image::UNetInput in;
    in.latents = x;
    in.batch = 2;
    in.width = in.height = 16;
    in.timestep = 501;
    in.context = ctx;
    auto eps = image::run_unet(runner_, w, c.unet, in, 1);
    ASSERT_TRUE(eps) << eps.error();
    // The tolerance is fifty times that of the text encoders, which run on 32-bit weights, to
    // leave room for the 16-bit rounding.
    expect_close(*eps, goldens()["sd15_unet"], 5e-3, "noise prediction, batch of 2");
}

TEST_F(Networks, SdxlUNetCallWithTheTextTimeEmbeddingMatchesTheReference) {
    const auto c = config("sdxl-turbo");
    auto w = load("sdxl-turbo", "unet.safetensors", image::unet_tensors(c.unet), image::WeightPrecision::f16);
    // One item only, so in.batch is left at its default. The context is 80 features wide here
    // against 32 for sd15.
    const auto x = wave(4 * 16 * 16, 0.37, 0.1, 1.0);
    const auto ctx = wave(77 * 80, 0.11, 1.0, 0.5);
    const auto pooled = wave(40, 0.23, 0.0, 0.3);
    const float time_ids[6] = {512, 512, 0, 0, 512, 512};
    image::UNetInput in;
    in.latents = x;
    in.width = in.height = 16;
    in.timestep = 999;
    in.context = ctx;
    in.pooled = pooled;
    in.time_ids = time_ids;
    auto eps = image::run_unet(runner_, w, c.unet, in, 1);
    ASSERT_TRUE(eps) << eps.error();
    expect_close(*eps, goldens()["sdxl_unet"], 5e-3, "noise prediction");
    // The same input with just the time ids removed: a UNet with this embedding has to return an
    // error and not predict without them. As nothing else changed since the successful call, the
    // refusal can only come from the missing ids.
    in.time_ids = {};
    EXPECT_FALSE(image::run_unet(runner_, w, c.unet, in, 1));
}

TEST_F(Networks, VaeDecodeMatchesTheReference) {
    const auto c = config("sd15");
    auto w = load("sd15", "vae.safetensors", image::vae_tensors(c.vae), image::WeightPrecision::f32);
    // 4 channels of 8 x 8 latents, 256 values. The decoder enlarges each side eight times, hence a
    // picture of 64 x 64.
    const auto z = wave(4 * 8 * 8, 0.29, 0.0, 1.5);
    auto out = image::run_vae_decoder(runner_, w, c.vae, z, 8, 8, 1);
    ASSERT_TRUE(out) << out.error();
    expect_close(*out, goldens()["vae"], 1e-4, "decoded 64 x 64 picture");
}

// VAE files of the 1.x and 2.x generation name the middle attention's
// projections query, key, value and proj_attn: the same weights under those
// names decode the same picture.
TEST_F(Networks, VaeWithTheOlderAttentionNamesDecodesTheSame) {
    const auto c = config("sd15");
    auto file = quill::ml::SafetensorsFile::open(*dir_ / "sd15-older-vae" / "vae.safetensors");
    ASSERT_TRUE(file) << file.error();
    // Makes sure the fixture really carries the older names and lacks the newer one. Without these
    // two checks a writer that ignored the option would let the test pass without trying the other
    // names.
    ASSERT_TRUE(file->find("decoder.mid_block.attentions.0.proj_attn.weight"));
    ASSERT_FALSE(file->find("decoder.mid_block.attentions.0.to_out.0.weight"));
    // The tensor list is the one used for the newer file, so finding the weights under their older
    // names is left to the load.
    auto w = image::NetworkWeights::load(*file, image::vae_tensors(c.vae), image::WeightPrecision::f32);
    ASSERT_TRUE(w) << w.error();
    const auto z = wave(4 * 8 * 8, 0.29, 0.0, 1.5);
    auto out = image::run_vae_decoder(runner_, *w, c.vae, z, 8, 8, 1);
    ASSERT_TRUE(out) << out.error();
    expect_close(*out, goldens()["vae"], 1e-4, "decoded 64 x 64 picture");
}

// Our kernels (direct convolution, fused group norm, ggml's fused
// attention) against the graphs of ggml's own operations they replace, on
// three threads so that the shares split: the VAE and the 32-bit UNet of
// both families (on 64 x 64 latents, where the direct convolution runs)
// agree to float rounding. The 16-bit UNet is checked
// against the reference above; ggml's own path rounds the convolutions'
// inputs to 16 bits, ours keeps them in 32.
TEST_F(Networks, OurKernelsMatchGgmlsOwnOperations) {
    // The switch lives outside the fixture and would carry over into later tests. The destructor
    // turns the direct kernels on again even when a run throws while they are off.
    struct Restore {
        ~Restore() { image::ops::use_direct_kernels(true); }
    } restore;
    // Calls run twice with the same weights and input, so the switch is the only difference
    // between the results. It must be set before each call, and it is left on afterwards.
    auto both = [&](auto run) {
        image::ops::use_direct_kernels(true);
        auto fast = run();
        image::ops::use_direct_kernels(false);
        auto slow = run();
        image::ops::use_direct_kernels(true);
        return std::make_pair(std::move(fast), std::move(slow));
    };
    auto expect_same = [](const std::vector<float>& fast, const std::vector<float>& slow, const char* what) {
        ASSERT_EQ(fast.size(), slow.size()) << what;
        // The second result goes through json only to reuse expect_close. Floats widen to double
        // and narrow back without loss, so the detour adds no error to the comparison.
        expect_close(fast, json(slow), 2e-5, what);
    };
    {
        const auto c = config("sd15");
        auto w = load("sd15", "vae.safetensors", image::vae_tensors(c.vae), image::WeightPrecision::f32);
        const auto z = wave(4 * 8 * 8, 0.29, 0.0, 1.5);
        auto [fast, slow] = both([&] { return image::run_vae_decoder(runner_, w, c.vae, z, 8, 8, 3); });
        ASSERT_TRUE(fast && slow);
        expect_same(*fast, *slow, "VAE decode");
    }
    for (const char* family : {"sd15", "sdxl-turbo"}) {
        const auto c = config(family);
        auto w = load(family, "unet.safetensors", image::unet_tensors(c.unet), image::WeightPrecision::f32);
        // The family with the pooled input runs a single item, the other a batch of two. That
        // makes 1 x 4 x 64 x 64 = 16384 latent values for the one and 32768 for the other.
        const int batch = c.unet.addition_pooled > 0 ? 1 : 2;
        const auto x = wave(static_cast<std::size_t>(batch) * 4 * 64 * 64, 0.37, 0.1, 1.0);
        const auto ctx = wave(static_cast<std::size_t>(batch) * 77 * c.unet.cross_dim, 0.11, 1.0, 0.5);
        // Where addition_pooled is 0 this is an empty vector, and the condition below leaves it
        // out of the input.
        const auto pooled = wave(static_cast<std::size_t>(batch) * c.unet.addition_pooled, 0.23, 0.0, 0.3);
        const float time_ids[6] = {512, 512, 0, 0, 512, 512};
        image::UNetInput in;
        in.latents = x;
        in.batch = batch;
        in.width = in.height = 64;  // wide enough for the direct convolution
        in.timestep = 501;
        in.context = ctx;
        if (c.unet.addition_pooled > 0) {
            in.pooled = pooled;
            in.time_ids = time_ids;
        }
        auto [fast, slow] = both([&] { return image::run_unet(runner_, w, c.unet, in, 3); });
        ASSERT_TRUE(fast && slow);
        expect_same(*fast, *slow, family);
    }
}

// The weights hold the file's values, read past its mapping: a 32-bit file
// (the VAE) and a 16-bit one (the UNet), each kept in 32 and in 16 bits
// (matrices; norms and biases stay 32-bit).
TEST_F(Networks, WeightsHoldTheFilesValuesInEitherPrecision) {
    const auto c = config("sd15");
    const std::pair<const char*, std::vector<image::TensorShape>> files[] = {
        {"vae.safetensors", image::vae_tensors(c.vae)}, {"unet.safetensors", image::unet_tensors(c.unet)}};
    for (const auto& [file, shapes] : files) {
        auto mapped = quill::ml::SafetensorsFile::open(*dir_ / "sd15" / file);
        ASSERT_TRUE(mapped) << mapped.error();
        for (auto precision : {image::WeightPrecision::f32, image::WeightPrecision::f16}) {
            auto w = image::NetworkWeights::load(*mapped, shapes, precision);
            ASSERT_TRUE(w) << w.error();
            std::size_t checked = 0, halves = 0;
            for (const auto& shape : shapes) {
                const auto* info = mapped->find(shape.name);
                ASSERT_TRUE(info) << shape.name;
                auto stored = quill::ml::tensor_to_f32(*mapped, *info);
                ASSERT_TRUE(stored) << stored.error();
                const ggml_tensor* t = (*w)[shape.name];
                // Element counts are compared and then the values as one flat list, so the loop
                // below also catches values stored in another order.
                ASSERT_EQ(static_cast<std::size_t>(ggml_nelements(t)), stored->size()) << shape.name;
                for (std::size_t i = 0; i < stored->size(); ++i) {
                    // The type the tensor has in memory decides, not the requested precision,
                    // since some tensors stay 32-bit. For a half the file's value is rounded the
                    // same way first: 0.1 becomes 0.09997559, and comparing that with 0.1 would
                    // fail. After this the match must be exact.
                    const float want = t->type == GGML_TYPE_F16 ? ggml_fp16_to_fp32(ggml_fp32_to_fp16((*stored)[i]))
                                                                : (*stored)[i];
                    const float got = t->type == GGML_TYPE_F16 ? ggml_fp16_to_fp32(static_cast<const ggml_fp16_t*>(t->data)[i])
                                                               : static_cast<const float*>(t->data)[i];
                    ASSERT_EQ(got, want) << shape.name << " [" << i << "]";
                }
                ++checked;
                if (t->type == GGML_TYPE_F16) ++halves;
            }
            EXPECT_EQ(checked, shapes.size()) << file;
            // Loading as f32 may leave no half, even from the 16-bit UNet file, and loading as f16
            // must give at least one, even from the 32-bit VAE file.
            EXPECT_EQ(halves > 0, precision == image::WeightPrecision::f16) << file;
        }
    }
}

// Halves the file stores are kept as halves bit for bit, the values a
// widening and narrowing would change (NaN payloads) too.
TEST_F(Networks, HalvesAreKeptBitForBit) {
    const fs::path path = *dir_ / "unet-specials.safetensors";
    // The bytes are overwritten below, so this works on a copy; the UNet in the shared folder is
    // read by other tests.
    fs::copy_file(*dir_ / "sd15" / "unet.safetensors", path, fs::copy_options::overwrite_existing);
    const auto shapes = image::unet_tensors(config("sd15").unet);
    const image::TensorShape* matrix = nullptr;
    // Takes the first tensor of two or more dimensions, because one-dimensional norms and biases
    // are held in 32 bits and would not show the halves. The pointer refers into shapes, which
    // must outlive it.
    for (const auto& shape : shapes)
        if (shape.shape.size() >= 2 && !matrix) matrix = &shape;
    ASSERT_NE(matrix, nullptr);
    {
        auto file = quill::ml::SafetensorsFile::open(path);
        ASSERT_TRUE(file);
        const auto* info = file->find(matrix->name);
        // Eight halves take 16 bytes; with at least 8 elements the write stays inside this tensor
        // and leaves its neighbours alone.
        ASSERT_TRUE(info && info->dtype == quill::ml::Dtype::F16 && info->elements >= 8);
        // A signalling NaN, NaNs with payloads, -0, the smallest subnormal,
        // the largest half and an infinity.
        const std::uint16_t specials[] = {0x7c01, 0x7e55, 0xfd01, 0x8000, 0x0001, 0x7bff, 0xfc00, 0x7fff};
        // Opening for both input and output keeps the existing content, where output alone would
        // empty the file. The stream closes with this block, which flushes the new bytes before
        // the file is opened again below.
        std::fstream out(path, std::ios::in | std::ios::out | std::ios::binary);
        out.seekp(static_cast<std::streamoff>(info->offset));
        out.write(reinterpret_cast<const char*>(specials), sizeof specials);
        ASSERT_TRUE(out);
    }
    auto file = quill::ml::SafetensorsFile::open(path);
    ASSERT_TRUE(file);
    auto w = image::NetworkWeights::load(*file, shapes, image::WeightPrecision::f16);
    ASSERT_TRUE(w) << w.error();
    std::size_t halves = 0;
    for (const auto& shape : shapes) {
        const ggml_tensor* t = (*w)[shape.name];
        // Tensors held in 32 bits are left out, as their bytes need not equal the file's.
        if (t->type != GGML_TYPE_F16) continue;
        const auto stored = file->bytes(*file->find(shape.name));
        ASSERT_EQ(ggml_nbytes(t), stored.size()) << shape.name;
        // Compared as bytes because float comparison would not do: a NaN is unequal to itself, and
        // -0 equals 0.
        EXPECT_EQ(std::memcmp(t->data, stored.data(), stored.size()), 0) << shape.name;
        ++halves;
    }
    // Without a single half in memory the loop would have compared nothing and passed.
    EXPECT_GT(halves, 0u);
}

// The weights file cut short after it was opened (another program rewriting
// it in place): the load fails naming the first tensor past the cut, in
// either precision, halves read as they are or widened to 32 bits.
TEST_F(Networks, AWeightsFileCutShortAfterItWasOpenedFailsTheLoad) {
    const auto c = config("sd15");
    const std::pair<const char*, std::vector<image::TensorShape>> files[] = {
        {"unet.safetensors", image::unet_tensors(c.unet)}, {"vae.safetensors", image::vae_tensors(c.vae)}};
    for (const auto& [name, shapes] : files)
        for (auto precision : {image::WeightPrecision::f32, image::WeightPrecision::f16}) {
            SCOPED_TRACE(std::string(name) + (precision == image::WeightPrecision::f16 ? " as F16" : " as F32"));
            const fs::path path = *dir_ / "cut.safetensors";
            // All rounds use one path, so each copy must replace the file the previous round cut
            // short. The previous round's reader is gone by then, as it is local to the loop body.
            fs::copy_file(*dir_ / "sd15" / name, path, fs::copy_options::overwrite_existing);
            auto file = quill::ml::SafetensorsFile::open(path);
            ASSERT_TRUE(file);
            // A matrix past the middle of the list: the network's tensors
            // are read in the order of the file.
            const image::TensorShape* cut = nullptr;
            // Starting halfway, at index 5 of a list of 10, leaves tensors before the cut that
            // still read in full, so the load fails partway and not at once.
            for (std::size_t i = shapes.size() / 2; i < shapes.size() && !cut; ++i)
                if (shapes[i].shape.size() >= 2) cut = &shapes[i];
            ASSERT_NE(cut, nullptr);
            const auto* info = file->find(cut->name);
            ASSERT_NE(info, nullptr);
            // Cuts in the middle of the tensor's data: at offset 1000 with size 200 the file ends
            // at byte 1100. This has to come after the open, so that the reader still holds the
            // full lengths.
            fs::resize_file(path, info->offset + info->size / 2);
            auto w = image::NetworkWeights::load(*file, shapes, precision);
            ASSERT_FALSE(w);
            EXPECT_EQ(w.error(), cut->name + ": the file is shorter than when it was opened");
        }
}

TEST_F(Networks, WeightFilesThatDoNotFitAreRefusedByName) {
    const auto c = config("sd15");
    auto clip = quill::ml::SafetensorsFile::open(*dir_ / "sd15" / "clip.safetensors");
    ASSERT_TRUE(clip);
    // The VAE's list against the text encoder's file.
    auto wrong = image::NetworkWeights::load(*clip, image::vae_tensors(c.vae), image::WeightPrecision::f32);
    ASSERT_FALSE(wrong);
    // The names in the two files differ, so the load stops at a tensor it cannot find and gives
    // its name.
    EXPECT_EQ(wrong.error(), "missing tensor post_quant_conv.weight");
    auto bigger = c.encoders[0];
    // Every name is still found; only the expected width doubles, from the 32 in the file to 64.
    // That separates the shape check from the missing-name check above.
    bigger.hidden = 64;
    auto misshapen = image::NetworkWeights::load(*clip, image::clip_tensors(bigger), image::WeightPrecision::f32);
    ASSERT_FALSE(misshapen);
    EXPECT_EQ(misshapen.error(),
              "tensor text_model.embeddings.token_embedding.weight has shape [69, 32], expected [69, 64]");
}

}  // namespace
