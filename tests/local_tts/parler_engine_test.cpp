// The Parler-TTS network on ggml against the committed PyTorch goldens
// (parler_reference.py) on the tiny random model that tools/parler_fixture
// writes, the delay pattern, and whole syntheses through the engine.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <span>
#include <nlohmann/json.hpp>

#include "core/compute_threads.hpp"
#include "local_tts/delay_pattern.hpp"
#include "local_tts/parler_config.hpp"
#include "local_tts/parler_model.hpp"
#include "local_tts/speak_request.hpp"
#include "local_tts/tts_engine.hpp"
#include "ml/safetensors.hpp"
#include "ml/wav.hpp"
#include "temp_folder.hpp"
#include "tensor_edit.hpp"
#include "tiny_parler.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quill::local_tts;
using quill::testing::TempFolder;
using quill::testing::edit_tensor;

const fs::path k_here = QUILL_TTS_TEST_DIR;

struct OneThread : ::testing::Environment {
    void SetUp() override { quill::set_compute_threads(1); }
};
const auto* const k_one_thread = ::testing::AddGlobalTestEnvironment(new OneThread);

nlohmann::json golden() {
    std::ifstream in(k_here / "goldens" / "tiny_parler.json");
    return nlohmann::json::parse(in);
}

template <class T>
std::vector<T> list(const nlohmann::json& j) {
    return j.get<std::vector<T>>();
}

// Largest |a - b| relative to the reference's largest magnitude.
double relative_gap(const std::vector<float>& got, const std::vector<double>& want) {
    double gap = 0, scale = 1e-12;
    for (std::size_t i = 0; i < want.size(); ++i) {
        gap = std::max(gap, std::abs(got[i] - want[i]));
        scale = std::max(scale, std::abs(want[i]));
    }
    return gap / scale;
}

class ParlerEngine : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new TempFolder("parler-engine");
        auto written = quill::fixtures::write_tiny_parler(dir_->path() / "tiny", k_here / "fixtures" / "tokenizer.json");
        ASSERT_TRUE(written) << written.error();
        auto engine = load_tts_engine(dir_->path() / "tiny", "tiny");
        ASSERT_TRUE(engine) << engine.error();
        engine_ = new TtsEngine(std::move(*engine));
    }
    static void TearDownTestSuite() {
        delete engine_;
        delete dir_;
    }
    static inline TempFolder* dir_ = nullptr;
    static inline TtsEngine* engine_ = nullptr;
};

TEST_F(ParlerEngine, TheT5EncoderMatchesTheReference) {
    const auto g = golden()["t5"];
    const auto ids = list<std::int32_t>(g["ids"]);
    auto hidden = engine_->model->encode(ids, 1);
    ASSERT_TRUE(hidden) << hidden.error();
    const auto want = list<double>(g["hidden"]);
    ASSERT_EQ(hidden->size(), want.size());
    EXPECT_LT(relative_gap(*hidden, want), 1e-4);
}

TEST_F(ParlerEngine, EveryDecoderStepThroughTheCacheMatchesAFullRerun) {
    const auto g = golden()["decoder"];
    CodeTable inputs;
    inputs.codebooks = engine_->config.decoder.num_codebooks;
    inputs.frames = g["steps"].get<int>();
    inputs.codes = list<std::int32_t>(g["inputs"]);
    auto logits = engine_->model->trace_logits(list<std::int32_t>(g["prompt"]), list<std::int32_t>(g["description"]),
                                               inputs, 1);
    ASSERT_TRUE(logits) << logits.error();
    const auto want = list<double>(g["logits"]);
    ASSERT_EQ(logits->size(), want.size());
    EXPECT_LT(relative_gap(*logits, want), 1e-4);
}

TEST_F(ParlerEngine, TheCodecMatchesTheReference) {
    const auto g = golden()["dac"];
    CodeTable codes;
    codes.codebooks = engine_->config.audio_encoder.num_codebooks;
    codes.frames = g["frames"].get<int>();
    codes.codes = list<std::int32_t>(g["codes"]);
    auto samples = engine_->model->decode_codes(codes, 1);
    ASSERT_TRUE(samples) << samples.error();
    const auto want = list<double>(g["samples"]);
    ASSERT_EQ(samples->size(), want.size());  // frames x the product of the upsampling ratios
    EXPECT_EQ(samples->size(), 12u * 8u);
    EXPECT_LT(relative_gap(*samples, want), 1e-4);

    CodeTable bad = codes;
    bad.codes[3] = engine_->config.audio_encoder.codebook_size;
    auto refused = engine_->model->decode_codes(bad, 1);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find("outside the codebook"), std::string::npos) << refused.error();
}

TEST_F(ParlerEngine, TheCodecInWindowsGivesTheSamplesOfOneWholeDecode) {
    CodeTable codes;
    codes.codebooks = engine_->config.audio_encoder.num_codebooks;
    codes.frames = 70;
    for (int c = 0; c < codes.codebooks; ++c)
        for (int f = 0; f < codes.frames; ++f) codes.codes.push_back((c * 29 + f * f * 7 + f) % 64);
    auto whole = engine_->model->decode_codes(codes, 1, 1000);
    ASSERT_TRUE(whole) << whole.error();
    ASSERT_EQ(whole->size(), 70u * 8u);
    EXPECT_LT(engine_->model->codec_context_frames(), 70 / 2);
    for (int window : {1, 7, 33}) {
        auto pieces = engine_->model->decode_codes(codes, 1, window);
        ASSERT_TRUE(pieces) << pieces.error();
        ASSERT_EQ(pieces->size(), whole->size());
        double gap = 0;
        for (std::size_t i = 0; i < whole->size(); ++i) gap = std::max(gap, double(std::abs((*pieces)[i] - (*whole)[i])));
        // A window's products have other shapes than the whole's, so the CPU
        // kernels may sum them in another order: a few roundings apart (one
        // CPU measured 1.006e-6), far below the 1e-3 a missing context makes.
        EXPECT_LT(gap, 1e-5) << "windows of " << window;
    }
    // Frames 20..29 decoded alone, without their neighbours, differ from
    // the same samples of the whole: the context is what makes windows agree.
    CodeTable alone{codes.codebooks, 10, {}};
    for (int c = 0; c < codes.codebooks; ++c)
        for (int f = 20; f < 30; ++f) alone.codes.push_back(codes.codes[static_cast<std::size_t>(c * 70 + f)]);
    auto cut = engine_->model->decode_codes(alone, 1, 1000);
    ASSERT_TRUE(cut);
    double edge = 0;
    for (std::size_t i = 0; i < cut->size(); ++i) edge = std::max(edge, double(std::abs((*cut)[i] - (*whole)[20 * 8 + i])));
    EXPECT_GT(edge, 1e-3);
}

TEST(ParlerLoad, AConfigurationThatDoesNotFitTheWeightsNamesTheTensor) {
    TempFolder dir("parler-misfit");
    const fs::path folder = dir.path() / "m";
    ASSERT_TRUE(quill::fixtures::write_tiny_parler(folder, k_here / "fixtures" / "tokenizer.json"));
    std::string config;
    {
        std::ifstream in(folder / "config.json");
        config.assign(std::istreambuf_iterator<char>(in), {});
    }
    auto rewrite = [&](const std::string& from, const std::string& to) {
        std::string c = config;
        c.replace(c.find(from), from.size(), to);
        std::ofstream(folder / "config.json", std::ios::trunc) << c;
    };
    rewrite("\"d_ff\": 48", "\"d_ff\": 64");
    auto wide = load_tts_engine(folder, "m");
    ASSERT_FALSE(wide);
    EXPECT_EQ(wide.error(), "build parler: tensor text_encoder.encoder.block.0.layer.1.DenseReluDense.wi_0.weight "
                            "has shape [48, 32], expected [64, 32]");
    rewrite("\"num_hidden_layers\": 2", "\"num_hidden_layers\": 3");
    auto deep = load_tts_engine(folder, "m");
    ASSERT_FALSE(deep);
    EXPECT_EQ(deep.error(), "build parler: missing tensor decoder.model.decoder.layers.2.self_attn.q_proj.weight");
    rewrite("\"num_codebooks\": 4,\n    \"hidden_size\"", "\"num_codebooks\": 5,\n    \"hidden_size\"");
    auto more = load_tts_engine(folder, "m");
    ASSERT_FALSE(more);
    EXPECT_EQ(more.error(), "parse config.json: audio_encoder.num_codebooks is smaller than decoder.num_codebooks");
}

// The weights file cut short after it was opened, inside a tensor copied as
// it is stored and inside one folded into a convolution: the build fails
// naming a tensor past the cut instead of faulting on the file's mapping.
TEST(ParlerLoad, AWeightsFileCutShortAfterItWasOpenedFailsTheBuild) {
    const char* const cuts[] = {
        "text_encoder.encoder.block.0.layer.1.DenseReluDense.wi_0.weight",
        "audio_encoder.model.decoder.model.0.weight_v",
    };
    for (const char* cut : cuts) {
        SCOPED_TRACE(cut);
        TempFolder dir("parler-cut");
        const fs::path folder = dir.path() / "m";
        ASSERT_TRUE(quill::fixtures::write_tiny_parler(folder, k_here / "fixtures" / "tokenizer.json"));
        std::ifstream in(folder / "config.json");
        const std::string text((std::istreambuf_iterator<char>(in)), {});
        auto config = parse_parler_config(text);
        ASSERT_TRUE(config) << config.error();
        auto weights = quill::ml::SafetensorsFile::open(folder / "model.safetensors");
        ASSERT_TRUE(weights) << weights.error();
        const quill::ml::TensorInfo* info = weights->find(cut);
        ASSERT_NE(info, nullptr);
        const std::uint64_t length = info->offset + info->size / 2;
        fs::resize_file(folder / "model.safetensors", length);
        auto model = ParlerModel::build(*config, *weights);
        ASSERT_FALSE(model);
        // "<tensor>: ..." or "copy tensor \"<tensor>\": ...", of a tensor
        // that does not fit in what is left.
        const std::string suffix = ": the file is shorter than when it was opened";
        std::string named = model.error();
        ASSERT_TRUE(named.ends_with(suffix)) << named;
        named.resize(named.size() - suffix.size());
        if (named.starts_with("copy tensor \"") && named.ends_with("\"")) named = named.substr(13, named.size() - 14);
        const quill::ml::TensorInfo* failed = weights->find(named);
        ASSERT_NE(failed, nullptr) << model.error();
        EXPECT_GT(failed->offset + failed->size, length) << named;
    }
}

// A decoder whose final norm gives every step the same hidden state e0, so
// each codebook's logits are its head's first column: codebook 0 never
// ends and the later ones would always end. The end code of a codebook is
// masked until every codebook before it has ended, so the later ones keep
// drawing audio codes and every frame of the budget is kept.
TEST(ParlerGeneration, ALaterCodebookDoesNotEndBeforeTheOnesBeforeIt) {
    TempFolder dir("parler-ending");
    const fs::path folder = dir.path() / "m";
    const quill::fixtures::TinyParlerOptions options;
    ASSERT_TRUE(quill::fixtures::write_tiny_parler(folder, k_here / "fixtures" / "tokenizer.json", options));
    const fs::path weights = folder / "model.safetensors";
    const auto hidden = static_cast<std::size_t>(options.hidden);
    const auto end = static_cast<std::size_t>(options.codebook_size);
    edit_tensor(weights, "decoder.model.decoder.layer_norm.weight", [](std::span<float> w) {
        std::fill(w.begin(), w.end(), 0.0f);
    });
    edit_tensor(weights, "decoder.model.decoder.layer_norm.bias", [](std::span<float> b) {
        std::fill(b.begin(), b.end(), 0.0f);
        b[0] = 1.0f;
    });
    for (std::uint32_t c = 0; c < options.codebooks; ++c)
        edit_tensor(weights, "decoder.lm_heads." + std::to_string(c) + ".weight", [&](std::span<float> head) {
            // Rows are codes; no code past the end code is ever drawn.
            for (std::size_t code = end; code < options.decoder_vocab; ++code) head[code * hidden] = -30.0f;
            head[end * hidden] = c == 0 ? -30.0f : 30.0f;
        });
    auto engine = load_tts_engine(folder, "m");
    ASSERT_TRUE(engine) << engine.error();
    auto prompt = encode_text_tokens(engine->tokenizer, "A line of dialogue.");
    auto voice = encode_text_tokens(engine->tokenizer, "A calm voice.");
    ASSERT_TRUE(prompt && voice);
    for (std::uint64_t seed : {0u, 7u}) {
        CodeSampler sampler(seed);
        auto codes = engine->model->generate(prompt->ids, voice->ids, sampler, 64, 1);
        ASSERT_TRUE(codes) << codes.error();
        EXPECT_EQ(codes->frames, 64 + 1 - 4) << "seed " << seed;
        for (std::int32_t v : codes->codes) ASSERT_LT(v, 64);
    }
}

TEST(DelayPattern, BuildApplyAndRevert) {
    // 3 codebooks over 7 steps: start code 9, padding 8.
    const DelayPattern p = build_delay_pattern(3, 7, 9, 8);
    const std::vector<std::int32_t> want = {
        9, -1, -1, -1, -1, 8, 8,  // codebook 0: start at 0, padding over the last 2
        9, 9, -1, -1, -1, -1, 8,  // codebook 1
        9, 9, 9, -1, -1, -1, -1,  // codebook 2
    };
    EXPECT_EQ(p.forced, want);
    // Too short for a pattern: everything free.
    const DelayPattern none = build_delay_pattern(3, 4, 9, 8);
    for (std::int32_t v : none.forced) EXPECT_EQ(v, -1);

    // Frames a, b, c (codes 1.., 2.., 3..) of every codebook, delayed.
    std::vector<std::int32_t> ids(3 * 7, 5);
    for (int c = 0; c < 3; ++c)
        for (int f = 0; f < 4; ++f) ids[static_cast<std::size_t>(c * 7 + f + c + 1)] = (f + 1) * 10 + c;
    const auto applied = apply_delay_pattern(ids, 7, p);
    EXPECT_EQ(applied[0], 9);
    EXPECT_EQ(applied[7 + 1], 9);
    EXPECT_EQ(applied[6], 8);
    EXPECT_EQ(applied[1], 10);
    // Steps - codebooks = 4 frames; codes of 8 or more drop a frame.
    const CodeTable all = revert_delay_pattern(applied, 3, 7, 100);
    ASSERT_EQ(all.frames, 4);
    EXPECT_EQ(all.codes, (std::vector<std::int32_t>{10, 20, 30, 40, 11, 21, 31, 41, 12, 22, 32, 42}));
    std::vector<std::int32_t> ended = applied;
    ended[static_cast<std::size_t>(1 * 7 + 3 + 1 + 1)] = 64;  // codebook 1's frame 3 holds the end code
    const CodeTable cut = revert_delay_pattern(ended, 3, 7, 64);
    ASSERT_EQ(cut.frames, 3);
    EXPECT_EQ(cut.codes, (std::vector<std::int32_t>{10, 20, 30, 11, 21, 31, 12, 22, 32}));
    EXPECT_EQ(revert_delay_pattern(applied, 3, 3, 100).frames, 0);
}

TEST_F(ParlerEngine, TheDescriptionTheEncoderReads) {
    SpeakRequest absent{"tiny", "Hello.", std::nullopt, std::nullopt, std::nullopt};
    SpeakRequest empty{"tiny", "Hello.", std::string(), std::nullopt, std::nullopt};
    auto by_default = encode_text_tokens(engine_->tokenizer, description_of(absent));
    ASSERT_TRUE(by_default) << by_default.error();
    auto expected = engine_->tokenizer.encode(k_default_description, true);
    ASSERT_TRUE(expected);
    ASSERT_GT(by_default->ids.size(), 5u);
    EXPECT_EQ(by_default->ids.back(), 2);  // the end token the tokenizer adds
    EXPECT_EQ(std::vector<std::uint32_t>(by_default->ids.begin(), by_default->ids.end()), *expected);
    auto none = encode_text_tokens(engine_->tokenizer, description_of(empty));
    ASSERT_TRUE(none);
    EXPECT_EQ(none->ids, (std::vector<std::int32_t>{2}));  // the empty text, special token added
    auto bad = encode_text_tokens(engine_->tokenizer, "\xff");
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().starts_with("tokenize: ")) << bad.error();
}

TEST_F(ParlerEngine, TheSameSeedGivesTheSameWavAndAnotherSeedAnother) {
    auto a = synthesize_speech(*engine_, "Hello there.", k_default_description, 80, 0);
    ASSERT_TRUE(a) << a.error();
    auto again = synthesize_speech(*engine_, "Hello there.", k_default_description, 80, 0);
    ASSERT_TRUE(again);
    EXPECT_EQ(*a, *again);
    auto other = synthesize_speech(*engine_, "Hello there.", k_default_description, 80, 1);
    ASSERT_TRUE(other);
    EXPECT_NE(*a, *other);
    auto voice = synthesize_speech(*engine_, "Hello there.", "A deep voice.", 80, 0);
    ASSERT_TRUE(voice);
    EXPECT_NE(*a, *voice);

    auto wav = quill::ml::read_wav(*a);
    ASSERT_TRUE(wav) << wav.error();
    EXPECT_EQ(wav->sample_rate, 44100u);
    EXPECT_TRUE(wav->is_float);
    // Whole frames of 8 samples; at most the budget's 80 steps less the
    // delay of the 4 codebooks.
    ASSERT_GT(wav->mono.size(), 0u);
    EXPECT_EQ(wav->mono.size() % 8, 0u);
    EXPECT_LE(wav->mono.size(), (80u - 3u) * 8u);
    for (float s : wav->mono) ASSERT_LE(std::abs(s), 1.0f);  // the codec ends in tanh
}

TEST_F(ParlerEngine, GenerationKeepsToTheBudgetAndTheCodebooks) {
    CodeSampler sampler(3);
    auto prompt = encode_text_tokens(engine_->tokenizer, "A line of dialogue.");
    auto voice = encode_text_tokens(engine_->tokenizer, "A calm voice.");
    ASSERT_TRUE(prompt && voice);
    auto codes = engine_->model->generate(prompt->ids, voice->ids, sampler, 64, 1);
    ASSERT_TRUE(codes) << codes.error();
    EXPECT_EQ(codes->codebooks, 4);
    EXPECT_LE(codes->frames, 64 + 1 - 4);
    EXPECT_EQ(codes->codes.size(), static_cast<std::size_t>(codes->frames) * 4);
    for (std::int32_t v : codes->codes) {
        ASSERT_GE(v, 0);
        ASSERT_LT(v, 64);
    }
}

}  // namespace
