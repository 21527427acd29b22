// The request, the step budget, the sampler and the WAV reply of the
// text-to-speech engine.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>

#include "core/ipc_args.hpp"
#include "local_tts/code_sampler.hpp"
#include "local_tts/speak_request.hpp"
#include "local_tts/tts_engine.hpp"
#include "ml/wav.hpp"

namespace {

using namespace quill::local_tts;
using quill::json::Json;

// Whole sequences are appended, so a multi-byte UTF-8 character is never split. Zero or a negative
// count gives an empty string.
std::string repeat(std::string_view piece, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += piece;
    return out;
}

// The rows without a cap fit 48 + 9 steps per character, held between 128 and 6000: 10 characters
// give 138, 661 give 5997, and 662 would give 6006 and stop at 6000. A caller's maxSteps can only
// lower that budget, and values under 64 count as 64, so 0 and 10 both give 64 while 100 is taken
// as it is.
TEST(TtsStepBudget, FollowsTheTextAndTheCap) {
    struct Case {
        std::string text;
        std::optional<std::uint64_t> max_steps;
        std::uint32_t steps;
    };
    const std::vector<Case> cases = {
        {"", std::nullopt, 128},
        {"hello", std::nullopt, 128},
        {"0123456789", std::nullopt, 138},
        {std::string(700, 'x'), std::nullopt, 6000},
        {std::string(661, 'x'), std::nullopt, 5997},
        {std::string(662, 'x'), std::nullopt, 6000},
        {std::string(1'000'000, 'x'), std::nullopt, 6000},
        {"0123456789", 10, 64},
        {"0123456789", 100000, 138},
        {"0123456789", 0, 64},
        {"0123456789", 100, 100},
        {std::string(700, 'x'), 7000, 6000},
        {std::string(700, 'x'), 6001, 6000},
        {std::string(700, 'x'), 5000, 5000},
        // scalar values, not bytes: 20 emoji (4 bytes each) count 20
        {repeat("\xF0\x9F\x98\x80", 20), std::nullopt, 228},
        {repeat("\xC3\xA9", 10), std::nullopt, 138},
    };
    // An absent maxSteps is printed as 0 in the failure text, the same as an explicit 0.
    for (const Case& c : cases)
        EXPECT_EQ(tts_step_budget(c.text, c.max_steps), c.steps)
            << c.text.size() << " bytes, maxSteps " << c.max_steps.value_or(0);
}

// Parsing and decoding are separate steps. Each text passed in here is well-formed JSON, so a
// refusal comes from the decoding and arrives as an error in the Result.
quill::Result<SpeakRequest> decode(const char* text) {
    return quill::json::decode<SpeakRequest>(Json::parse(text));
}

TEST(SpeakRequestDecoding, ObjectAndArrayFormsAndTheirDefaults) {
    // The unknown key x is there to show that extra keys do not fail the decoding.
    auto full = decode(R"({"model":"m","text":"hi","description":"low voice","maxSteps":90,"seed":7,"x":1})");
    ASSERT_TRUE(full) << full.error();
    EXPECT_EQ(full->model, "m");
    EXPECT_EQ(full->text, "hi");
    EXPECT_EQ(description_of(*full), "low voice");
    EXPECT_EQ(full->max_steps, 90u);
    EXPECT_EQ(full->seed, 7u);

    // The array form goes by position: model, text, description, maxSteps, seed. A null counts as
    // absent. The seed is 2^64 - 1, which a detour through a double would round to 2^64, so it
    // must stay an integer all the way.
    auto array = decode(R"(["m","hi",null,null,18446744073709551615])");
    ASSERT_TRUE(array) << array.error();
    EXPECT_EQ(description_of(*array), k_default_description);
    EXPECT_FALSE(array->max_steps);
    EXPECT_EQ(array->seed, 18446744073709551615ull);

    auto bare = decode(R"({"model":"m","text":"hi"})");
    ASSERT_TRUE(bare);
    EXPECT_EQ(description_of(*bare), k_default_description);
    EXPECT_FALSE(bare->seed);

    // An empty description is a given value and stays empty; only an absent or null one falls back
    // to the default.
    auto empty = decode(R"({"model":"m","text":"hi","description":""})");
    ASSERT_TRUE(empty);
    EXPECT_EQ(description_of(*empty), "");

    // One fault per text: a missing required field in either form, a negative seed, a fractional
    // step count, and a top-level value that is neither object nor array.
    for (const char* bad : {R"({"model":"m"})", R"({"text":"hi"})", R"({"model":"m","text":"hi","seed":-1})",
                            R"({"model":"m","text":"hi","maxSteps":1.5})", R"(["m"])", R"("m")"})
        EXPECT_FALSE(decode(bad)) << bad;
    auto missing = decode(R"({"model":"m"})");
    EXPECT_NE(missing.error().find("text"), std::string::npos) << missing.error();
}

// Works on its own copy. The sum must not be zero, or the division would yield NaN or infinity.
std::vector<float> normalised(std::vector<float> p) {
    float sum = 0;
    for (float v : p) sum += v;
    for (float& v : p) v /= sum;
    return p;
}

// The expected lists are in order of falling probability, with the lower code first among equals,
// and they end at the code that brings the sum to 0.9. For 0.4, 0.3, 0.2, 0.1 the running sum is
// 0.4, 0.7, 0.9, so three codes suffice. Several rows land right on the limit, so the comparison
// has to accept a sum that just reaches it.
TEST(Nucleus, TheSmallestSetReachingTheMass) {
    struct Case {
        const char* what;
        std::vector<float> p;
        std::vector<std::uint32_t> nucleus;
    };
    const std::vector<Case> cases = {
        {"one dominant code", {0.01f, 0.95f, 0.02f, 0.02f}, {1}},
        {"exactly 0.9 with two codes", normalised({0.5f, 0.1f, 0.4f}), {0, 2}},
        {"needs three", {0.4f, 0.3f, 0.2f, 0.1f}, {0, 1, 2}},
        {"ties keep the lower code first", {0.3f, 0.3f, 0.3f, 0.1f}, {0, 1, 2}},
        {"a tie at the edge takes only what is needed", {0.45f, 0.45f, 0.05f, 0.05f}, {0, 1}},
        {"uniform needs nine of ten", std::vector<float>(10, 0.1f), {0, 1, 2, 3, 4, 5, 6, 7, 8}},
        {"a single code", {1.0f}, {0}},
    };
    for (const Case& c : cases) EXPECT_EQ(nucleus_codes(c.p, 0.9f), c.nucleus) << c.what;
}

TEST(Nucleus, TemperatureSharpensBeforeTheCut) {
    // At temperature 1 the first code carries e^2 / (e^2 + 1) = 0.881, so
    // the nucleus needs both; at 0.7 it carries 0.946 alone.
    const std::vector<float> logits = {2.0f, 0.0f, -30.0f};
    // The third logit lies so far below the others that its share is negligible and the case is
    // really one of two codes.
    const auto plain = tempered_softmax(logits, 1.0f);
    EXPECT_EQ(nucleus_codes(plain, 0.9f), (std::vector<std::uint32_t>{0, 1}));
    const auto sharp = tempered_softmax(logits, 0.7f);
    // The closed form leaves out the third code. At 0.7 its weight relative to the first is e^(-32
    // / 0.7), far below the tolerance.
    EXPECT_NEAR(sharp[0], 1.0 / (1.0 + std::exp(-2.0 / 0.7)), 1e-6);
    EXPECT_EQ(nucleus_codes(sharp, 0.9f), (std::vector<std::uint32_t>{0}));
}

TEST(CodeSampler, DrawsOnlyFromTheNucleusInProportion) {
    // Tempered probabilities of these logits: code 2 dominant, 0 and 3 in
    // the nucleus, 1 and 4 outside it.
    const std::vector<float> logits = {1.0f, -3.0f, 1.6f, 0.6f, -5.0f};
    const auto p = tempered_softmax(logits, k_tts_temperature);
    const auto nucleus = nucleus_codes(p, k_tts_top_p);
    // The remaining checks rest on this set, so a mismatch ends the test here. The order follows
    // the logits 1.6, 1.0, 0.6.
    ASSERT_EQ(nucleus, (std::vector<std::uint32_t>{2, 0, 3}));
    // A draw is limited to the nucleus, so the expected share of a code is its probability divided
    // by the mass of the nucleus, not the probability itself.
    double mass = 0;
    for (auto c : nucleus) mass += p[c];
    CodeSampler sampler(1234);
    std::map<std::uint32_t, int> counts;
    const int n = 40000;
    // With 40000 draws the standard deviation of a share is at most 0.0025, so the tolerance of
    // 0.01 below leaves four of them.
    for (int i = 0; i < n; ++i) ++counts[sampler.draw(logits)];
    EXPECT_EQ(counts.count(1), 0u);
    EXPECT_EQ(counts.count(4), 0u);
    for (auto c : nucleus) EXPECT_NEAR(counts[c] / double(n), p[c] / mass, 0.01) << "code " << c;
}

TEST(CodeSampler, TheSeedFixesTheSequence) {
    // Equal logits favour no code, so differences between the sequences come from the seed alone.
    const std::vector<float> logits(50, 0.0f);
    // Each run builds a new sampler, so nothing carries over from the one before. Seed 0 is an
    // ordinary seed here and must not give the sequence of seed 1.
    auto run = [&](std::uint64_t seed) {
        CodeSampler s(seed);
        std::vector<std::uint32_t> out;
        for (int i = 0; i < 64; ++i) out.push_back(s.draw(logits));
        return out;
    };
    EXPECT_EQ(run(0), run(0));
    EXPECT_NE(run(0), run(1));
    EXPECT_NE(run(1), run(2));
    // A sampler that kept returning one favourite code would also repeat itself for a fixed seed;
    // the count of distinct codes rules that out.
    std::set<std::uint32_t> distinct;
    for (auto c : run(5)) distinct.insert(c);
    EXPECT_GT(distinct.size(), 20u);
    CodeSampler u(9);
    // The range is half open: 0 may occur, 1 may not.
    for (int i = 0; i < 1000; ++i) {
        const double v = u.next_uniform();
        ASSERT_GE(v, 0.0);
        ASSERT_LT(v, 1.0);
    }
}

// Reads little-endian. The bytes are promoted to int before the shift, and a top byte of 0x80 or
// more shifted by 24 would not fit a signed int, hence the unsigned conversion on that byte alone.
// There is no bounds check, so the caller has to know the size.
std::uint32_t u32_at(const quill::Bytes& b, std::size_t at) {
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (std::uint32_t{b[at + 3]} << 24);
}
std::uint16_t u16_at(const quill::Bytes& b, std::size_t at) {
    return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}

TEST(SpeechWav, TheExtensibleFloatLayoutAt44100) {
    // Several samples lie outside -1 to 1 and one is tiny, so clipping, scaling or a detour
    // through integers would show in the comparison at the end.
    const std::vector<float> samples = {0.0f, 1.5f, -2.25f, 1e-7f, -1.0f, 3.0f, 0.5f};
    auto wav = speech_wav(samples, 44100);
    ASSERT_TRUE(wav) << wav.error();
    const quill::Bytes& b = *wav;
    // The header takes 12 bytes for RIFF, 8 + 40 for the format chunk and 8 for the data chunk
    // header, 68 in all; seven samples make 96. This check comes first because the reads below
    // index without bounds checks.
    ASSERT_EQ(b.size(), 68 + 4 * samples.size());
    EXPECT_EQ(std::string(b.begin(), b.begin() + 4), "RIFF");
    // The RIFF size leaves out its own tag and size field: 96 - 8 = 88.
    EXPECT_EQ(u32_at(b, 4), b.size() - 8);
    EXPECT_EQ(std::string(b.begin() + 8, b.begin() + 16), "WAVEfmt ");
    EXPECT_EQ(u32_at(b, 16), 40u);
    // 0xFFFE marks the extensible layout, where the real sample format is given by the GUID
    // further on; its leading 3 stands for IEEE float.
    EXPECT_EQ(u16_at(b, 20), 0xFFFE);
    EXPECT_EQ(u16_at(b, 22), 1);
    EXPECT_EQ(u32_at(b, 24), 44100u);
    // Bytes per second: 44100 frames of one 4-byte sample.
    EXPECT_EQ(u32_at(b, 28), 176400u);
    EXPECT_EQ(u16_at(b, 32), 4);
    EXPECT_EQ(u16_at(b, 34), 32);
    EXPECT_EQ(u16_at(b, 36), 22);
    EXPECT_EQ(u16_at(b, 38), 32);
    EXPECT_EQ(u32_at(b, 40), 1u);
    const unsigned char guid[16] = {0x03, 0, 0, 0, 0, 0, 0x10, 0, 0x80, 0, 0, 0xAA, 0, 0x38, 0x9B, 0x71};
    EXPECT_EQ(std::memcmp(b.data() + 44, guid, 16), 0);
    EXPECT_EQ(std::string(b.begin() + 60, b.begin() + 64), "data");
    EXPECT_EQ(u32_at(b, 64), 4 * samples.size());
    std::vector<float> back(samples.size());
    std::memcpy(back.data(), b.data() + 68, back.size() * 4);
    EXPECT_EQ(back, samples);  // unclipped, unscaled

    // No samples is valid input and yields the bare header, while a sample rate of 0 is refused
    // with an error.
    auto none = speech_wav({}, 44100);
    ASSERT_TRUE(none);
    EXPECT_EQ(none->size(), 68u);
    auto bad = speech_wav(samples, 0);
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().starts_with("wav writer: ")) << bad.error();
}

}  // namespace
