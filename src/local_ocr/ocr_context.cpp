#include "local_ocr/ocr_context.hpp"

#include "core/compute_threads.hpp"

namespace quill::local_ocr {

llama_context_params ocr_context_params(std::uint32_t n_ctx) {
    llama_context_params params = llama_context_default_params();
    params.n_ctx = n_ctx;
    params.n_batch = 512;
    params.n_ubatch = 512;
    params.n_seq_max = 1;
    params.n_threads = params.n_threads_batch = compute_threads();
    return params;
}

}  // namespace quill::local_ocr
