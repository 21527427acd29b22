// The repetition penalties of a generation's sampler chain.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "llama.h"

namespace quill::local_ai {

// The window of llama.cpp's penalties sampler (llama_sampler_init_penalties):
// the last `last_n` accepted tokens, each distinct one with its count, and
// the arithmetic it applies to a candidate's logit. Not thread-safe.
class RepeatWindow {
public:
    struct TokenCount {
        llama_token token = 0;
        int count = 0;
    };

    // A negative `last_n` counts as 0 (no window).
    RepeatWindow(int32_t last_n, float repeat, float frequency, float presence);

    // False when the penalties change no logit: no window, or a repeat
    // penalty of 1 with no frequency or presence penalty.
    bool applies() const;
    void accept(llama_token token);
    void reset();
    // The window's distinct tokens in increasing id order, each counted at
    // least once. Valid until the next accept or reset.
    std::span<const TokenCount> counts() const { return counts_; }
    // `logit` penalised for `count` occurrences, bit for bit as llama.cpp
    // computes it.
    float penalised(float logit, int count) const;

private:
    void add(llama_token token, int delta);

    int32_t last_n_ = 0;
    float repeat_ = 1.0f, frequency_ = 0.0f, presence_ = 0.0f;
    std::vector<llama_token> ring_;  // the last `last_n_` accepted tokens, oldest at `oldest_` once full
    std::size_t oldest_ = 0;
    std::vector<TokenCount> counts_;  // sorted by token
};

// A sampler that gives the logits exactly what llama.cpp's
// llama_sampler_init_penalties gives them (same window, same arithmetic),
// but finds the window's few distinct tokens among the candidates instead
// of looking every candidate of the vocabulary up in the window: on a full,
// id-ordered candidate array that is a handful of steps per token, not one
// hash lookup per vocabulary entry. Any other array gets the full scan.
// Owned by the caller (llama_sampler_free) or by the chain it is added to.
llama_sampler* make_repeat_penalty(int32_t last_n, float repeat, float frequency, float presence);

}  // namespace quill::local_ai
