/*
 * Draws one code at random from a row of logits: a softmax with temperature, a cut to the most
 * probable codes, then a draw weighted by probability. The random generator is the only state, so
 * a seed and a sequence of logits fix the codes.
 */
#include "local_tts/code_sampler.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace quill::local_tts {
std::vector<std::uint32_t> nucleus_codes(std::span<const float> probabilities, float top_p) {
    std::vector<std::uint32_t> order(probabilities.size());
    std::iota(order.begin(), order.end(), 0u);
    // Stable, so equal probabilities stay in index order.
    std::stable_sort(order.begin(), order.end(),
                     [&](std::uint32_t a, std::uint32_t b) { return probabilities[a] > probabilities[b]; });
    double sum = 0;
    std::size_t keep = 0;
    while (keep < order.size()) {
        sum += probabilities[order[keep]];
        ++keep;
        // Tested after adding, so one code is always kept: {0.5, 0.3, 0.2} with top_p 0.7 keeps
        // the first two.
        if (sum >= static_cast<double>(top_p)) break;
    }
    order.resize(keep);
    return order;
}

std::vector<float> tempered_softmax(std::span<const float> logits, float temperature) {
    std::vector<float> out(logits.size());
    if (logits.empty()) return out;
    const double t = temperature;
    const double top = *std::max_element(logits.begin(), logits.end()) / t;
    double sum = 0;
    std::vector<double> e(logits.size());
    for (std::size_t i = 0; i < logits.size(); ++i) {
        // Subtracting the top makes the largest exponent 0, so exp cannot overflow at a positive
        // temperature.
        e[i] = std::exp(logits[i] / t - top);
        sum += e[i];
    }
    for (std::size_t i = 0; i < logits.size(); ++i) out[i] = static_cast<float>(e[i] / sum);
    return out;
}

CodeSampler::CodeSampler(std::uint64_t seed) : random_(seed) {}

double CodeSampler::next_uniform() { return random_.next_uniform(); }

std::uint32_t CodeSampler::draw(std::span<const float> logits) {
    const std::vector<float> p = tempered_softmax(logits, k_tts_temperature);
    const std::vector<std::uint32_t> nucleus = nucleus_codes(p, k_tts_top_p);
    double mass = 0;
    for (std::uint32_t c : nucleus) mass += p[c];
    // One draw per call, whatever the distribution, so the sequence of draws
    // depends on the seed alone.
    double u = next_uniform() * mass;
    for (std::uint32_t c : nucleus) {
        if (u < p[c]) return c;
        u -= p[c];
    }
    // Reached when rounding leaves u at or above the last probability. Empty logits would leave no
    // code to return.
    return nucleus.back();
}

}  // namespace quill::local_tts
