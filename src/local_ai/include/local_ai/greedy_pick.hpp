// Greedy decoding straight from a context's logits: the token that
// llama.cpp's chain of the penalties and the greedy sampler picks, found by
// a scan of the logits instead of a candidate array of the whole vocabulary
// built, penalised and scanned at every token.
#pragma once

#include <optional>
#include <span>

#include "core/result.hpp"
#include "llama.h"
#include "local_ai/repeat_penalty.hpp"

namespace quill::local_ai {

// What llama.cpp's greedy sampler selects on the full, id-ordered candidates
// of `logits` after `window`'s penalties (none when null): the first token
// of the highest logit, where a NaN logit never wins but a NaN at token 0
// keeps token 0 (the greedy sampler starts there and nothing compares above
// a NaN). Window tokens outside the vocabulary change nothing. 0 when
// `logits` is empty.
llama_token greedy_pick(std::span<const float> logits, const RepeatWindow* window);

// The greedy picker of one generation: its penalty window, if any, sees each
// picked token, as the chain's accept step does. Not thread-safe.
class GreedyPicker {
public:
    explicit GreedyPicker(std::optional<RepeatWindow> window = std::nullopt) : window_(std::move(window)) {}

    // The pick from the logits of the last token of `context`'s last decode,
    // which must have asked for them; fails when the context has none.
    Result<llama_token> pick(llama_context* context);

private:
    std::optional<RepeatWindow> window_;
};

}  // namespace quill::local_ai
