#include "local_ai/greedy_pick.hpp"

#include <cmath>
#include <cstddef>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quill::local_ai {
namespace {

constexpr float k_lowest = -std::numeric_limits<float>::infinity();

// The larger of two values where `candidate` wins only when it compares
// above `best`: a NaN candidate never does (what MAXPS does lane by lane).
float larger(float candidate, float best) { return candidate > best ? candidate : best; }

// The highest value of `v[0, n)` that is not NaN; -inf when there is none.
float highest(const float* v, std::size_t n) {
    std::size_t i = 0;
    float best = k_lowest;
#if defined(__SSE2__)
    if (n >= 16) {
        __m128 a = _mm_set1_ps(k_lowest), b = a, c = a, d = a;
        for (; i + 16 <= n; i += 16) {
            // _mm_max_ps(x, m) keeps m where x is NaN.
            a = _mm_max_ps(_mm_loadu_ps(v + i), a);
            b = _mm_max_ps(_mm_loadu_ps(v + i + 4), b);
            c = _mm_max_ps(_mm_loadu_ps(v + i + 8), c);
            d = _mm_max_ps(_mm_loadu_ps(v + i + 12), d);
        }
        alignas(16) float lanes[4];
        _mm_store_ps(lanes, _mm_max_ps(_mm_max_ps(a, b), _mm_max_ps(c, d)));
        for (float lane : lanes) best = larger(lane, best);
    }
#endif
    for (; i < n; ++i) best = larger(v[i], best);
    return best;
}

// The first index of `v[0, n)` whose value equals `target` (not NaN); n when none does.
std::size_t first_equal(const float* v, std::size_t n, float target) {
    std::size_t i = 0;
#if defined(__SSE2__)
    const __m128 t = _mm_set1_ps(target);
    for (; i + 16 <= n; i += 16) {
        const __m128 a = _mm_cmpeq_ps(_mm_loadu_ps(v + i), t);
        const __m128 b = _mm_cmpeq_ps(_mm_loadu_ps(v + i + 4), t);
        const __m128 c = _mm_cmpeq_ps(_mm_loadu_ps(v + i + 8), t);
        const __m128 d = _mm_cmpeq_ps(_mm_loadu_ps(v + i + 12), t);
        if (_mm_movemask_ps(_mm_or_ps(_mm_or_ps(a, b), _mm_or_ps(c, d))) != 0) break;
    }
#endif
    for (; i < n; ++i)
        if (v[i] == target) return i;
    return n;
}

}  // namespace

// The greedy sampler keeps the first candidate of the highest logit (it
// moves on only to one that compares above). Over the penalised logits that
// is: the highest value M that is not NaN, then the first token whose value
// equals M; a NaN at token 0 is the one case where greedy stays on a value
// that is not M. The window's tokens are few, so the raw logits between them
// are scanned as they are and only the window's own values are penalised.
llama_token greedy_pick(std::span<const float> logits, const RepeatWindow* window) {
    if (logits.empty()) return 0;
    const float* v = logits.data();
    const std::size_t n = logits.size();
    std::span<const RepeatWindow::TokenCount> counts;
    if (window && window->applies()) counts = window->counts();
    // The window's tokens within the vocabulary, in increasing order.
    while (!counts.empty() && counts.front().token < 0) counts = counts.subspan(1);
    while (!counts.empty() && static_cast<std::size_t>(counts.back().token) >= n) counts = counts.first(counts.size() - 1);

    const float first = !counts.empty() && counts.front().token == 0 ? window->penalised(v[0], counts.front().count) : v[0];
    if (std::isnan(first)) return 0;

    float best = k_lowest;
    std::size_t at = 0;
    for (const auto& [token, count] : counts) {
        const auto index = static_cast<std::size_t>(token);
        best = larger(highest(v + at, index - at), best);
        best = larger(window->penalised(v[index], count), best);
        at = index + 1;
    }
    best = larger(highest(v + at, n - at), best);

    at = 0;
    for (const auto& [token, count] : counts) {
        const auto index = static_cast<std::size_t>(token);
        if (const std::size_t found = first_equal(v + at, index - at, best); found != index - at)
            return static_cast<llama_token>(at + found);
        if (window->penalised(v[index], count) == best) return token;
        at = index + 1;
    }
    const std::size_t found = first_equal(v + at, n - at, best);
    // Token 0's value is not NaN, so the highest value is met somewhere.
    return found != n - at ? static_cast<llama_token>(at + found) : 0;
}

Result<llama_token> GreedyPicker::pick(llama_context* context) {
    const llama_vocab* vocab = llama_model_get_vocab(llama_get_model(context));
    const int32_t n_vocab = llama_vocab_n_tokens(vocab);
    const float* logits = llama_get_logits_ith(context, -1);
    if (!logits || n_vocab <= 0) return fail("the decode gave no logits to pick from");
    const llama_token token =
        greedy_pick(std::span(logits, static_cast<std::size_t>(n_vocab)), window_ ? &*window_ : nullptr);
    if (window_) window_->accept(token);
    return token;
}

}  // namespace quill::local_ai
