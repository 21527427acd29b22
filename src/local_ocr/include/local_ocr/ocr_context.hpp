// The llama.cpp context of one OCR run, the same for both OCR engines:
// llama.cpp's defaults with the run's size, batches of 512, one sequence,
// and the thread count every on-device engine uses (compute_threads), so
// the language model does not run on llama.cpp's own default while the
// vision part uses the machine's cores.
//
// Thread-safe: no shared state.
#pragma once

#include <cstdint>

#include "llama.h"
#include "local_ai/llama_support.hpp"

namespace quill::local_ocr {

llama_context_params ocr_context_params(std::uint32_t n_ctx);

// A run's context on those parameters with a threadpool of its own for all
// its decodes: without one, ggml starts and joins its worker threads at
// every single-token decode of the answer. `context` is null when llama.cpp
// refused it; `pool` is null when the CPU backend offers none.
struct OcrContext {
    local_ai::llama_support::ThreadpoolPtr pool;  // declared first: outlives the context
    local_ai::llama_support::ContextPtr context;
};
OcrContext make_ocr_context(llama_model* model, std::uint32_t n_ctx);

}  // namespace quill::local_ocr
