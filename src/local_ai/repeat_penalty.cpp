#include "local_ai/repeat_penalty.hpp"

#include <algorithm>
#include <unordered_map>
#include <vector>

namespace quill::local_ai {
namespace {

struct RepeatPenalty {
    int32_t last_n = 0;
    float repeat = 1.0f, frequency = 0.0f, presence = 0.0f;
    std::vector<llama_token> window;  // the last `last_n` accepted tokens, a ring from `oldest`
    std::size_t oldest = 0;
    std::unordered_map<llama_token, int> counts;  // each token's occurrences in the window

    bool disabled() const { return last_n == 0 || (repeat == 1.0f && frequency == 0.0f && presence == 0.0f); }

    void accept(llama_token token) {
        if (last_n == 0) return;
        ++counts[token];
        if (window.size() < static_cast<std::size_t>(last_n)) {
            window.push_back(token);
            return;
        }
        const llama_token old = window[oldest];
        if (--counts[old] == 0) counts.erase(old);
        window[oldest] = token;
        oldest = (oldest + 1) % window.size();
    }

    // llama.cpp's arithmetic, element by element, in its order of operations.
    void penalise(llama_token_data& candidate, int count) const {
        if (candidate.logit <= 0) {
            candidate.logit *= repeat;
        } else {
            candidate.logit /= repeat;
        }
        candidate.logit -= float(count) * frequency + float(count > 0) * presence;
    }

    void apply(llama_token_data_array& candidates) const {
        if (disabled()) return;
        // Token ids are unique in an array, so a token found at its own index
        // is its only entry there.
        const bool by_index = std::all_of(counts.begin(), counts.end(), [&](const auto& entry) {
            const llama_token token = entry.first;
            return token >= 0 && static_cast<std::size_t>(token) < candidates.size &&
                   candidates.data[token].id == token;
        });
        if (by_index) {
            for (const auto& [token, count] : counts) penalise(candidates.data[token], count);
        } else {
            for (std::size_t i = 0; i < candidates.size; ++i)
                if (auto found = counts.find(candidates.data[i].id); found != counts.end())
                    penalise(candidates.data[i], found->second);
        }
        candidates.sorted = false;
    }
};

RepeatPenalty& state(llama_sampler* sampler) { return *static_cast<RepeatPenalty*>(sampler->ctx); }
const RepeatPenalty& state(const llama_sampler* sampler) {
    return *static_cast<const RepeatPenalty*>(sampler->ctx);
}

llama_sampler* clone(const llama_sampler* sampler);

llama_sampler_i k_interface = {
    /*.name =*/[](const llama_sampler*) { return "penalties"; },
    /*.accept =*/[](llama_sampler* s, llama_token token) { state(s).accept(token); },
    /*.apply =*/[](llama_sampler* s, llama_token_data_array* candidates) { state(s).apply(*candidates); },
    /*.reset =*/
    [](llama_sampler* s) {
        RepeatPenalty& p = state(s);
        p.window.clear();
        p.oldest = 0;
        p.counts.clear();
    },
    /*.clone =*/clone,
    /*.free =*/[](llama_sampler* s) { delete static_cast<RepeatPenalty*>(s->ctx); },
    /*.backend_init =*/nullptr,
    /*.backend_accept =*/nullptr,
    /*.backend_apply =*/nullptr,
    /*.backend_set_input =*/nullptr,
    /*.backend_reset =*/nullptr,
    /*.copy_state =*/nullptr,
};

llama_sampler* clone(const llama_sampler* sampler) {
    return llama_sampler_init(&k_interface, new RepeatPenalty(state(sampler)));
}

}  // namespace

llama_sampler* make_repeat_penalty(int32_t last_n, float repeat, float frequency, float presence) {
    RepeatPenalty* p = new RepeatPenalty;
    p->last_n = std::max(last_n, 0);
    p->repeat = repeat;
    p->frequency = frequency;
    p->presence = presence;
    p->window.reserve(static_cast<std::size_t>(p->last_n));
    return llama_sampler_init(&k_interface, p);
}

}  // namespace quill::local_ai
