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

namespace quill::local_ocr {

llama_context_params ocr_context_params(std::uint32_t n_ctx);

}  // namespace quill::local_ocr
