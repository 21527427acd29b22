// The repetition penalties of a generation's sampler chain.
#pragma once

#include <cstdint>

#include "llama.h"

namespace quill::local_ai {

// A sampler that gives the logits exactly what llama.cpp's
// llama_sampler_init_penalties gives them (same window, same arithmetic),
// but finds the window's few distinct tokens among the candidates instead
// of looking every candidate of the vocabulary up in the window: on a full,
// id-ordered candidate array that is a handful of steps per token, not one
// hash lookup per vocabulary entry. Any other array gets the full scan.
// Owned by the caller (llama_sampler_free) or by the chain it is added to.
llama_sampler* make_repeat_penalty(int32_t last_n, float repeat, float frequency, float presence);

}  // namespace quill::local_ai
