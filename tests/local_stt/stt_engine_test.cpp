// The speech engine on tiny random Whisper models through whisper.cpp:
// against the PyTorch reference's goldens (random weights expose a wrong
// name mapping or a transposed weight at once), against the numpy front
// end, and the 30-second window.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "local_stt/stt_engine.hpp"
#include "core/compute_threads.hpp"
#include "stt_fixture.hpp"
#include "temp_folder.hpp"

namespace {

// One compute thread: ggml's workers spin at their barriers, and tests
// running side by side on a small machine would wait on each other.
struct OneThread : ::testing::Environment {
    void SetUp() override { quill::set_compute_threads(1); }
};
const auto* const k_one_thread = ::testing::AddGlobalTestEnvironment(new OneThread);

namespace fs = std::filesystem;
using namespace quill::local_stt;
using namespace quill::local_stt::testing;
using quill::fixtures::TinyWhisperOptions;
using quill::fixtures::WhisperDtype;
using quill::testing::TempFolder;

SttEngine load(const fs::path& folder) {
    auto engine = load_stt_engine(folder, "tiny");
    if (!engine) throw std::runtime_error(engine.error());
    return std::move(*engine);
}

struct GoldenCase {
    const char* golden;
    std::uint32_t mels;
    WhisperDtype dtype;
    float tolerance;  // on each first-step logit (they spread over about +-10)
};

class Goldens : public ::testing::TestWithParam<GoldenCase> {};

// The goldens were written by whisper_reference.py for the fixture writer's
// default model with these bins and dtype, on test_signal().
TEST_P(Goldens, FirstLogitsAndGreedyTokensMatchTheReference) {
    const GoldenCase& c = GetParam();
    TempFolder dir("stt-golden");
    TinyWhisperOptions o;
    o.n_mels = c.mels;
    o.dtype = c.dtype;
    SttEngine engine = load(tiny_model(dir / "m", o));
    const auto golden = nlohmann::json::parse(read_bytes(k_here / "goldens" / c.golden));
    ASSERT_EQ(golden["num_mel_bins"], c.mels);

    auto trace = trace_transcription(engine, test_signal(), "en");
    ASSERT_TRUE(trace) << trace.error();
    const auto want = golden["first_logits"].get<std::vector<double>>();
    ASSERT_EQ(trace->first_logits.size(), want.size());
    double worst = 0;
    for (std::size_t i = 0; i < want.size(); ++i) worst = std::max(worst, std::abs(trace->first_logits[i] - want[i]));
    EXPECT_LT(worst, c.tolerance) << "largest first-step logit difference";
    EXPECT_EQ(trace->tokens, golden["tokens"].get<std::vector<std::uint32_t>>());
    EXPECT_EQ(trace->reached_end, golden["reached_end"].get<bool>());
}

INSTANTIATE_TEST_SUITE_P(Models, Goldens,
                         ::testing::Values(GoldenCase{"tiny-80-f32.json", 80, WhisperDtype::f32, 0.02f},
                                           GoldenCase{"tiny-128-f32.json", 128, WhisperDtype::f32, 0.02f},
                                           GoldenCase{"tiny-80-f16.json", 80, WhisperDtype::f16, 0.05f},
                                           GoldenCase{"tiny-80-bf16.json", 80, WhisperDtype::bf16, 0.05f}));

class FrontEnd : public ::testing::TestWithParam<std::uint32_t> {};

// whisper.cpp's log-mel (from our filter bank) against the numpy front end:
// the same model fed either gives the same first-step logits.
TEST_P(FrontEnd, WhisperLogMelMatchesTheNumpyReference) {
    TempFolder dir("stt-mel");
    TinyWhisperOptions o;
    o.n_mels = GetParam();
    SttEngine engine = load(tiny_model(dir / "m", o));
    const std::vector<float> signal = test_signal();
    write_bytes(dir / "in.f32", bytes_of(signal));
    auto ref = mel_reference({"logmel", std::to_string(o.n_mels), (dir / "in.f32").string(), (dir / "mel.f32").string()});
    ASSERT_EQ(ref.exit_code, 0) << ref.err;
    const std::vector<float> mel = floats_of(read_bytes(dir / "mel.f32"));
    ASSERT_EQ(mel.size(), o.n_mels * 3000u);

    auto ours = trace_transcription(engine, signal, "en");
    auto theirs = trace_transcription(engine, signal, "en", mel);
    ASSERT_TRUE(ours) << ours.error();
    ASSERT_TRUE(theirs) << theirs.error();
    double worst = 0, spread = 0;
    for (std::size_t i = 0; i < ours->first_logits.size(); ++i) {
        worst = std::max(worst, double(std::abs(ours->first_logits[i] - theirs->first_logits[i])));
        spread = std::max(spread, double(std::abs(ours->first_logits[i])));
    }
    EXPECT_LT(worst, 2e-3) << "of logits up to " << spread;
    EXPECT_EQ(ours->tokens, theirs->tokens);

    // A mel that is off shows: the same mel played backwards moves the
    // logits far more than the two front ends differ.
    std::vector<float> reversed(mel.size());
    for (std::uint32_t b = 0; b < o.n_mels; ++b)
        for (int f = 0; f < 3000; ++f) reversed[b * 3000 + f] = mel[b * 3000 + (2999 - f)];
    auto moved = trace_transcription(engine, signal, "en", reversed);
    ASSERT_TRUE(moved);
    double moved_by = 0;
    for (std::size_t i = 0; i < ours->first_logits.size(); ++i)
        moved_by = std::max(moved_by, double(std::abs(ours->first_logits[i] - moved->first_logits[i])));
    EXPECT_GT(moved_by, 20 * worst);
}

INSTANTIATE_TEST_SUITE_P(Bins, FrontEnd, ::testing::Values(80u, 128u));

class Window : public ::testing::Test {
protected:
    void SetUp() override { engine_ = std::make_unique<SttEngine>(load(tiny_model(dir_ / "m"))); }
    std::vector<std::uint32_t> tokens(const std::vector<float>& samples) {
        auto t = trace_transcription(*engine_, samples, "en");
        if (!t) throw std::runtime_error(t.error());
        return t->tokens;
    }
    TempFolder dir_{"stt-window"};
    std::unique_ptr<SttEngine> engine_;
};

TEST_F(Window, FortyFiveSecondsAreHeardAsTheirFirstThirty) {
    std::vector<float> audio(720000);
    std::uint64_t x = 12345;
    for (std::size_t i = 0; i < audio.size(); ++i) {
        x = x * 6364136223846793005ull + 1442695040888963407ull;
        const float noise = static_cast<float>(static_cast<std::int64_t>(x >> 33) % 2001 - 1000) / 1000.0f;
        audio[i] = (i < 480000 ? 0.3f : 0.9f) * noise * static_cast<float>(std::sin(i * 0.01));
    }
    const std::vector<float> first30(audio.begin(), audio.begin() + 480000);
    const std::vector<float> last30(audio.end() - 480000, audio.end());
    EXPECT_EQ(tokens(audio), tokens(first30));
    EXPECT_NE(tokens(last30), tokens(first30));  // the input is heard at all
    auto text45 = transcribe_samples(*engine_, audio, "en");
    auto text30 = transcribe_samples(*engine_, first30, "en");
    ASSERT_TRUE(text45 && text30);
    EXPECT_EQ(*text45, *text30);
}

TEST_F(Window, NoSamplesAreThirtySecondsOfSilence) {
    const std::vector<float> zeros(480000, 0.0f);
    EXPECT_EQ(tokens({}), tokens(zeros));
    EXPECT_EQ(tokens({0.0f, 0.0f}), tokens(zeros));
    EXPECT_NE(tokens(test_signal()), tokens(zeros));
}

TEST_F(Window, TheTranscriptIsTheTrimmedTextOfTheTokensAfterThePrompt) {
    auto trace = trace_transcription(*engine_, test_signal(), "en");
    auto text = transcribe_samples(*engine_, test_signal(), "en");
    ASSERT_TRUE(trace && text);
    ASSERT_FALSE(trace->tokens.empty());
    // Step budget: max_target_positions / 2 steps at most.
    EXPECT_LE(trace->tokens.size(), 32u);
    std::string decoded = engine_->tokenizer.decode(trace->tokens, true);
    const auto first = decoded.find_first_not_of(" \t\n\r\f\v");
    const auto last = decoded.find_last_not_of(" \t\n\r\f\v");
    decoded = first == std::string::npos ? "" : decoded.substr(first, last - first + 1);
    EXPECT_EQ(*text, decoded);
    for (std::uint32_t t : trace->tokens) {
        if (t < 256) continue;
        EXPECT_EQ(text->find(*engine_->tokenizer.id_to_token(t)), std::string::npos);
    }
}

TEST_F(Window, ALanguageTheTokenizerLacksEndsTheTranscription) {
    auto r = transcribe_samples(*engine_, test_signal(), "xx");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "tokenizer is missing token <|xx|>");
    // Another language is another prompt.
    EXPECT_NE(trace_transcription(*engine_, test_signal(), "de")->first_logits,
              trace_transcription(*engine_, test_signal(), "en")->first_logits);
}

}  // namespace
