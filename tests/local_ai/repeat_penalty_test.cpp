// The generation's repetition penalty against llama.cpp's own sampler: the
// same accepted tokens must leave every candidate's logit bit for bit the
// same, on the full id-ordered array a generation samples from and on
// arrays of another order or size.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "llama.h"
#include "local_ai/llama_support.hpp"
#include "local_ai/repeat_penalty.hpp"

namespace quill::local_ai {
namespace {

using llama_support::SamplerPtr;

constexpr int32_t k_vocab = 300;

struct Penalties {
    int32_t last_n;
    float repeat, frequency, presence;
};

// Logits of every sign, zeros of both signs among them.
std::vector<llama_token_data> full_array(std::mt19937& random) {
    std::uniform_real_distribution<float> logit(-8.0f, 8.0f);
    std::vector<llama_token_data> data(k_vocab);
    for (llama_token id = 0; id < k_vocab; ++id) data[id] = {id, logit(random), 0.0f};
    data[3].logit = 0.0f;
    data[5].logit = -0.0f;
    return data;
}

// Applies `sampler` to a copy of `data`; gives back the result and its sorted flag.
std::pair<std::vector<llama_token_data>, bool> applied(llama_sampler* sampler, std::vector<llama_token_data> data,
                                                       bool sorted) {
    llama_token_data_array array{data.data(), data.size(), -1, sorted};
    llama_sampler_apply(sampler, &array);
    return {std::move(data), array.sorted};
}

void expect_same_bits(const std::vector<llama_token_data>& ours, const std::vector<llama_token_data>& theirs) {
    ASSERT_EQ(ours.size(), theirs.size());
    for (std::size_t i = 0; i < ours.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(ours[i].id, theirs[i].id);
        std::uint32_t a, b;
        std::memcpy(&a, &ours[i].logit, sizeof a);
        std::memcpy(&b, &theirs[i].logit, sizeof b);
        EXPECT_EQ(a, b) << ours[i].logit << " vs " << theirs[i].logit;
    }
}

// Both samplers on the same arrays after each of the same accepted tokens:
// the full array, a shuffled one and a cut one (what a sampler before this
// one could leave).
void expect_same_run(llama_sampler* ours, llama_sampler* theirs, std::mt19937& random, int steps) {
    // Few distinct tokens, so that tokens repeat within the window and leave it.
    std::uniform_int_distribution<llama_token> pick(0, 11);
    std::uniform_int_distribution<llama_token> rare(0, k_vocab - 1);
    for (int step = 0; step < steps; ++step) {
        SCOPED_TRACE(step);
        const std::vector<llama_token_data> full = full_array(random);
        const std::vector<llama_token_data> shuffled = [&] {
            std::vector<llama_token_data> v = full;
            std::shuffle(v.begin(), v.end(), random);
            return v;
        }();
        const std::vector<llama_token_data> cut(full.begin(), full.begin() + 7);
        for (const auto* data : {&full, &shuffled, &cut}) {
            for (bool sorted : {false, true}) {
                auto [a, a_sorted] = applied(ours, *data, sorted);
                auto [b, b_sorted] = applied(theirs, *data, sorted);
                expect_same_bits(a, b);
                EXPECT_EQ(a_sorted, b_sorted);
            }
        }
        const llama_token token = step % 7 == 6 ? rare(random) : pick(random);
        llama_sampler_accept(ours, token);
        llama_sampler_accept(theirs, token);
    }
}

class RepeatPenaltyTest : public ::testing::TestWithParam<Penalties> {};

TEST_P(RepeatPenaltyTest, GivesLlamaCppsLogitsBitForBit) {
    const Penalties p = GetParam();
    SamplerPtr ours(make_repeat_penalty(p.last_n, p.repeat, p.frequency, p.presence));
    SamplerPtr theirs(llama_sampler_init_penalties(k_vocab, p.last_n, p.repeat, p.frequency, p.presence));
    std::mt19937 random(7);
    expect_same_run(ours.get(), theirs.get(), random, 40);

    // A copy goes on from the same window; a reset one starts from none.
    SamplerPtr our_copy(llama_sampler_clone(ours.get()));
    SamplerPtr their_copy(llama_sampler_clone(theirs.get()));
    expect_same_run(our_copy.get(), their_copy.get(), random, 10);
    llama_sampler_reset(ours.get());
    llama_sampler_reset(theirs.get());
    expect_same_run(ours.get(), theirs.get(), random, 10);
}

INSTANTIATE_TEST_SUITE_P(Windows, RepeatPenaltyTest,
                         ::testing::Values(Penalties{64, 1.1f, 0.0f, 0.0f},    // the generation's
                                           Penalties{4, 1.3f, 0.25f, 0.5f},    // a window the tokens leave
                                           Penalties{1, 0.9f, 0.0f, 0.125f},   // one token long
                                           Penalties{0, 1.1f, 0.0f, 0.0f},     // no window
                                           Penalties{-3, 1.1f, 0.0f, 0.0f},    // a negative one is none
                                           Penalties{16, 1.0f, 0.0f, 0.0f}));  // nothing to apply

// In a chain before greedy, as a generation samples: the same picks.
TEST(RepeatPenaltyChain, PicksWhatLlamaCppsChainPicks) {
    auto chain = [](llama_sampler* penalties) {
        SamplerPtr c(llama_sampler_chain_init(llama_sampler_chain_default_params()));
        llama_sampler_chain_add(c.get(), penalties);
        llama_sampler_chain_add(c.get(), llama_sampler_init_greedy());
        return c;
    };
    SamplerPtr ours = chain(make_repeat_penalty(64, 1.1f, 0.0f, 0.0f));
    SamplerPtr theirs = chain(llama_sampler_init_penalties(k_vocab, 64, 1.1f, 0.0f, 0.0f));
    std::mt19937 random(11);
    // Logits with a few strong favourites, so the penalty changes the picks.
    std::uniform_real_distribution<float> noise(-1.0f, 1.0f);
    std::vector<llama_token> picks;
    for (int step = 0; step < 200; ++step) {
        std::vector<llama_token_data> data(k_vocab);
        for (llama_token id = 0; id < k_vocab; ++id) data[id] = {id, (id % 50 == 0 ? 3.0f : 0.0f) + noise(random), 0.0f};
        auto pick = [&](llama_sampler* s) {
            std::vector<llama_token_data> copy = data;
            llama_token_data_array array{copy.data(), copy.size(), -1, false};
            llama_sampler_apply(s, &array);
            const llama_token token = copy[static_cast<std::size_t>(array.selected)].id;
            llama_sampler_accept(s, token);
            return token;
        };
        const llama_token a = pick(ours.get());
        ASSERT_EQ(a, pick(theirs.get())) << "step " << step;
        picks.push_back(a);
    }
    std::sort(picks.begin(), picks.end());
    EXPECT_GT(std::unique(picks.begin(), picks.end()) - picks.begin(), 1) << "the penalty never moved a pick";
}

}  // namespace
}  // namespace quill::local_ai
