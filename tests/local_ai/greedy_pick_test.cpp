// The direct greedy pick against llama.cpp's own chain of the penalties and
// the greedy sampler on the full candidate array: the same token for logits
// of every kind (ties, signed zeros, infinities, NaNs at the front, inside
// and everywhere), for windows inside and outside the vocabulary, and over
// long runs where each pick enters the window.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "llama.h"
#include "local_ai/greedy_pick.hpp"
#include "local_ai/llama_support.hpp"
#include "local_ai/repeat_penalty.hpp"

namespace quill::local_ai {
namespace {

using llama_support::SamplerPtr;

// NaN compares false with every number, so which token wins depends on where the NaN sits and
// which way round a comparison is written; the cases below fix both sides to the same answer.
constexpr float k_nan = std::numeric_limits<float>::quiet_NaN();
constexpr float k_inf = std::numeric_limits<float>::infinity();

// Both the window and llama.cpp's sampler get these four values in this order, and the cases fill
// them by position, so reordering the fields would silently swap penalties.
struct Penalties {
    int32_t last_n;
    float repeat, frequency, presence;
};

// The penalties go in before the greedy sampler because a chain applies its samplers in the order
// they were added, and greedy has to see logits that are already penalised. The chain owns what is
// added to it, so freeing the SamplerPtr frees both.
SamplerPtr llama_chain(int32_t n_vocab, const Penalties& p) {
    SamplerPtr chain(llama_sampler_chain_init(llama_sampler_chain_default_params()));
    llama_sampler_chain_add(chain.get(), llama_sampler_init_penalties(n_vocab, p.last_n, p.repeat, p.frequency, p.presence));
    llama_sampler_chain_add(chain.get(), llama_sampler_init_greedy());
    return chain;
}

// What the chain picks from `logits` as llama_sampler_sample presents them.
llama_token chain_pick(llama_sampler* chain, const std::vector<float>& logits) {
    // The candidates are built anew for each call because the penalties rewrite logits in place;
    // the caller's vector stays as it was and can go to greedy_pick too.
    std::vector<llama_token_data> data(logits.size());
    for (std::size_t i = 0; i < logits.size(); ++i) data[i] = {static_cast<llama_token>(i), logits[i], 0.0f};
    // The -1 means nothing is selected yet and false means the array is unsorted. The greedy
    // sampler sets `selected` to a position in the array, which is then turned back into a token
    // id.
    llama_token_data_array array{data.data(), data.size(), -1, false};
    llama_sampler_apply(chain, &array);
    return data[static_cast<std::size_t>(array.selected)].id;
}

// A case that stops after `accepted` gets the default penalties: a window of 64 tokens, repeat
// 1.1, and no frequency or presence part.
struct Case {
    const char* name;
    std::vector<float> logits;
    std::vector<llama_token> accepted;  // the window's tokens, oldest first
    Penalties penalties{64, 1.1f, 0.0f, 0.0f};
};

// `n` logits of noise with `set` written over it.
std::vector<float> noise(std::size_t n, std::initializer_list<std::pair<std::size_t, float>> set, unsigned seed = 3) {
    // The fixed seed gives the same noise on every run. It stays within -4 to 4, so a logit set to
    // 9 is the clear maximum, even after division by 1.1 (about 8.18).
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> logit(-4.0f, 4.0f);
    std::vector<float> v(n);
    for (float& x : v) x = logit(random);
    for (auto [at, value] : set) v[at] = value;
    return v;
}

// `n` copies of `value` with `set` written over them.
std::vector<float> filled(std::size_t n, float value, std::initializer_list<std::pair<std::size_t, float>> set) {
    std::vector<float> v(n, value);
    for (auto [at, x] : set) v[at] = x;
    return v;
}

// For 1500 this gives 0, 3, ... 1497, which is 500 tokens. It contains 300 but not 301, so in the
// case that uses it 9.0 / 1.08 = 8.33 falls below the untouched 8.9.
std::vector<llama_token> every_third_below(llama_token end) {
    std::vector<llama_token> tokens;
    for (llama_token t = 0; t < end; t += 3) tokens.push_back(t);
    return tokens;
}

// A repeat penalty divides a positive logit and multiplies a negative one: 5.0 / 1.1 = 4.55 loses
// to 4.9 but beats 4.0, and -1.0 * 1.1 = -1.1 falls below -1.05. In the tie case 2.2 / 1.1 meets
// 2.0 exactly, so the lower id has to win. An infinite frequency penalty turns an infinite logit
// into NaN. In "window left behind" a window of 2 holds 7, 7, so token 3 keeps its 9.0.
std::vector<Case> cases() {
    return {
        {"one logit", {0.5f}, {}},
        {"one NaN", {k_nan}, {}},
        {"max at the end of a short array", {1, 2, 3}, {}},
        {"max in the scalar tail", noise(37, {{36, 9.0f}}), {}},
        {"max in the first block", noise(4099, {{5, 9.0f}}), {}},
        {"max in a late block", noise(4099, {{4000, 9.0f}}), {}},
        {"ties: the first wins", noise(4099, {{700, 9.0f}, {90, 9.0f}, {3000, 9.0f}}), {}},
        {"ties across the last block", noise(35, {{31, 9.0f}, {33, 9.0f}}), {}},
        {"signed zeros: the first wins", filled(50, -1.0f, {{7, -0.0f}, {9, 0.0f}}), {}},
        {"all minus infinity", filled(40, -k_inf, {}), {}},
        {"plus infinity", noise(100, {{60, k_inf}, {70, k_inf}}), {}},
        {"NaN at token 0 keeps token 0", noise(100, {{0, k_nan}, {50, 9.0f}}), {}},
        {"NaNs elsewhere never win", noise(100, {{10, k_nan}, {11, k_nan}, {50, 9.0f}}), {}},
        {"all NaN", filled(33, k_nan, {}), {}},
        {"NaN and minus infinity", {-k_inf, k_nan, -k_inf}, {}},
        {"the penalised favourite loses", noise(300, {{20, 5.0f}, {21, 4.9f}}), {20}},
        {"the penalised favourite still wins", noise(300, {{20, 5.0f}, {21, 4.0f}}), {20, 20}},
        {"a penalised negative logit falls", {-1.0f, -1.05f, -3.0f}, {0}},
        {"a penalty below 1 lifts a token", noise(300, {{40, 3.0f}, {41, 3.2f}}), {40}, {16, 0.5f, 0.0f, 0.0f}},
        {"frequency and presence", noise(300, {{40, 3.0f}, {41, 2.5f}}), {40, 40, 41}, {16, 1.0f, 0.25f, 0.5f}},
        {"a penalty ties the next one", {2.2f, 2.0f, 1.0f}, {0}, {4, 1.1f, 0.0f, 0.0f}},
        {"penalised token 0 made NaN", {k_inf, 1.0f}, {0}, {4, 1.0f, k_inf, 0.0f}},
        {"penalised token 0 NaN stays", {k_nan, 1.0f}, {0}},
        {"the last token penalised", noise(64, {{63, 9.0f}}), {63}},
        {"window outside the vocabulary", noise(64, {{3, 9.0f}}), {-5, 64, 1000, 3}},
        {"disabled penalties", noise(64, {{3, 9.0f}}), {3, 3}, {64, 1.0f, 0.0f, 0.0f}},
        {"no window", noise(64, {{3, 9.0f}}), {3}, {0, 1.1f, 0.0f, 0.0f}},
        {"window left behind", noise(64, {{3, 9.0f}, {4, 8.5f}}), {3, 7, 7}, {2, 2.0f, 0.0f, 0.0f}},
        {"many window tokens", noise(2000, {{300, 9.0f}, {301, 8.9f}}), every_third_below(1500), {1024, 1.08f, 0.0f, 0.0f}},
    };
}

TEST(GreedyPick, PicksWhatLlamaCppsChainPicks) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        const Penalties& p = c.penalties;
        RepeatWindow window(p.last_n, p.repeat, p.frequency, p.presence);
        // The vocabulary is as large as the case's logits, so with 64 logits the tokens -5, 64 and
        // 1000 lie outside it.
        SamplerPtr theirs = llama_chain(static_cast<int32_t>(c.logits.size()), p);
        // Both sides take the tokens in the same order, as the order decides which ones drop out
        // once there are more than last_n.
        for (llama_token t : c.accepted) {
            window.accept(t);
            llama_sampler_accept(theirs.get(), t);
        }
        EXPECT_EQ(greedy_pick(c.logits, &window), chain_pick(theirs.get(), c.logits));
    }
}

TEST(GreedyPick, WithoutWindowIsPlainGreedy) {
    SamplerPtr greedy(llama_sampler_init_greedy());
    // The accepted tokens and penalties of a case play no part here; only its logits are used.
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(greedy_pick(c.logits, nullptr), chain_pick(greedy.get(), c.logits));
    }
    // Empty logits are checked against a plain 0, since chain_pick would have no candidate to read
    // back.
    EXPECT_EQ(greedy_pick({}, nullptr), 0);
}

// Long runs in which every pick enters both windows: logits with a few
// strong favourites (so that the penalties move picks) and ties among them.
TEST(GreedyPick, RunsPickWhatTheChainPicks) {
    constexpr int32_t k_vocab = 5000;
    // Over 600 steps the windows of 64 and 4 overflow and drop old tokens, while the window of
    // 1024 is never full.
    for (const Penalties& p : {Penalties{64, 1.1f, 0.0f, 0.0f}, Penalties{1024, 1.08f, 0.0f, 0.0f},
                               Penalties{4, 1.3f, 0.25f, 0.5f}}) {
        SCOPED_TRACE(p.last_n);
        RepeatWindow window(p.last_n, p.repeat, p.frequency, p.presence);
        SamplerPtr theirs = llama_chain(k_vocab, p);
        // Seeding from last_n makes each run repeatable and gives the three runs different logits.
        std::mt19937 random(static_cast<unsigned>(p.last_n));
        std::uniform_real_distribution<float> small(-1.0f, 1.0f);
        std::vector<llama_token> picks;
        for (int step = 0; step < 600; ++step) {
            std::vector<float> logits(k_vocab);
            // Every 97th id, 52 in all, gets a value from 2.5 to 3.5 in steps of 1/8. With nine
            // possible values for 52 ids, ties are certain; all other ids stay at 1 or below.
            for (llama_token id = 0; id < k_vocab; ++id)
                logits[id] = id % 97 == 0 ? 3.0f + std::round(small(random) * 4.0f) / 8.0f : small(random);
            const llama_token ours = greedy_pick(logits, &window);
            // The comparison comes before either side accepts, so both pick from the same history.
            // A mismatch ends the test at the first step that differs.
            ASSERT_EQ(ours, chain_pick(theirs.get(), logits)) << "step " << step;
            window.accept(ours);
            llama_sampler_accept(theirs.get(), ours);
            picks.push_back(ours);
        }
        // std::unique drops only neighbouring duplicates, hence the sort. More than five distinct
        // picks are needed for the run to count.
        std::sort(picks.begin(), picks.end());
        EXPECT_GT(std::unique(picks.begin(), picks.end()) - picks.begin(), 5) << "the penalties never moved a pick";
    }
}

}  // namespace
}  // namespace quill::local_ai
