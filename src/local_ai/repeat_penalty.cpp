/*
 * A llama.cpp sampler that adjusts the logits of tokens found among the most recently accepted
 * ones. RepeatWindow holds those tokens in a ring and, beside it, their counts sorted by token id;
 * accept updates both together, so applying the penalty need not rescan the ring. k_interface maps
 * llama.cpp's callbacks onto the window, which each sampler owns through its ctx pointer.
 */
#include "local_ai/repeat_penalty.hpp"

#include <algorithm>

namespace quill::local_ai {

// A negative last_n becomes 0, which turns the window off: accept then records nothing and applies
// returns false.
RepeatWindow::RepeatWindow(int32_t last_n, float repeat, float frequency, float presence)
    : last_n_(std::max(last_n, 0)), repeat_(repeat), frequency_(frequency), presence_(presence) {
    ring_.reserve(static_cast<std::size_t>(last_n_));
}

bool RepeatWindow::applies() const {
    return last_n_ != 0 && !(repeat_ == 1.0f && frequency_ == 0.0f && presence_ == 0.0f);
}

// Inserting at the lower bound keeps counts_ sorted for the binary searches here and in apply.
// Entries that reach 0 are erased, so the list holds just the tokens still in the window.
void RepeatWindow::add(llama_token token, int delta) {
    auto at = std::lower_bound(counts_.begin(), counts_.end(), token,
                               [](const TokenCount& entry, llama_token t) { return entry.token < t; });
    if (at == counts_.end() || at->token != token) at = counts_.insert(at, TokenCount{token, 0});
    at->count += delta;
    if (at->count == 0) counts_.erase(at);
}

void RepeatWindow::accept(llama_token token) {
    if (last_n_ == 0) return;
    add(token, 1);
    if (ring_.size() < static_cast<std::size_t>(last_n_)) {
        ring_.push_back(token);
        return;
    }
    // The window is full, so the oldest token makes room. With last_n 3, ring 5 7 5 and oldest_ 0,
    // accepting 9 lowers the count of 5 from 2 to 1, puts 9 in slot 0 and moves oldest_ to 1.
    add(ring_[oldest_], -1);
    ring_[oldest_] = token;
    oldest_ = (oldest_ + 1) % ring_.size();
}

void RepeatWindow::reset() {
    ring_.clear();
    oldest_ = 0;
    counts_.clear();
}

// llama.cpp's arithmetic, in its order of operations.
float RepeatWindow::penalised(float logit, int count) const {
    // The sign decides the operation so that a repeat above 1 lowers either kind: with 2, a logit
    // of 3 becomes 1.5 and -3 becomes -6. A count of 2 with frequency 0.5 and presence 0.25 then
    // takes off another 1.25.
    if (logit <= 0) {
        logit *= repeat_;
    } else {
        logit /= repeat_;
    }
    logit -= float(count) * frequency_ + float(count > 0) * presence_;
    return logit;
}

namespace {

void apply(const RepeatWindow& window, llama_token_data_array& candidates) {
    if (!window.applies()) return;
    const std::span<const RepeatWindow::TokenCount> counts = window.counts();
    // Token ids are unique in an array, so a token found at its own index
    // is its only entry there.
    const bool by_index = std::all_of(counts.begin(), counts.end(), [&](const RepeatWindow::TokenCount& entry) {
        return entry.token >= 0 && static_cast<std::size_t>(entry.token) < candidates.size &&
               candidates.data[entry.token].id == entry.token;
    });
    auto penalise = [&](llama_token_data& candidate, int count) {
        candidate.logit = window.penalised(candidate.logit, count);
    };
    if (by_index) {
        for (const auto& [token, count] : counts) penalise(candidates.data[token], count);
    } else {
        // Used when some counted token is not at its own index, as after sorting or filtering.
        // Counted tokens no longer among the candidates are simply not met.
        for (std::size_t i = 0; i < candidates.size; ++i) {
            const llama_token id = candidates.data[i].id;
            auto found = std::lower_bound(counts.begin(), counts.end(), id,
                                          [](const RepeatWindow::TokenCount& entry, llama_token t) { return entry.token < t; });
            if (found != counts.end() && found->token == id) penalise(candidates.data[i], found->count);
        }
    }
    candidates.sorted = false;
}

RepeatWindow& state(llama_sampler* sampler) { return *static_cast<RepeatWindow*>(sampler->ctx); }
const RepeatWindow& state(const llama_sampler* sampler) { return *static_cast<const RepeatWindow*>(sampler->ctx); }

// Declared ahead because k_interface and clone refer to each other.
llama_sampler* clone(const llama_sampler* sampler);

llama_sampler_i k_interface = {
    /*.name =*/[](const llama_sampler*) { return "penalties"; },
    /*.accept =*/[](llama_sampler* s, llama_token token) { state(s).accept(token); },
    /*.apply =*/[](llama_sampler* s, llama_token_data_array* candidates) { apply(state(s), *candidates); },
    /*.reset =*/[](llama_sampler* s) { state(s).reset(); },
    /*.clone =*/clone,
    /*.free =*/[](llama_sampler* s) { delete static_cast<RepeatWindow*>(s->ctx); },
    /*.backend_init =*/nullptr,
    /*.backend_accept =*/nullptr,
    /*.backend_apply =*/nullptr,
    /*.backend_set_input =*/nullptr,
    /*.backend_reset =*/nullptr,
    /*.copy_state =*/nullptr,
};

llama_sampler* clone(const llama_sampler* sampler) {
    // Copies the ring and the counts, so the clone and its source go on independently.
    return llama_sampler_init(&k_interface, new RepeatWindow(state(sampler)));
}

}  // namespace

llama_sampler* make_repeat_penalty(int32_t last_n, float repeat, float frequency, float presence) {
    // The sampler takes over the window; its free callback deletes it.
    return llama_sampler_init(&k_interface, new RepeatWindow(last_n, repeat, frequency, presence));
}

}  // namespace quill::local_ai
