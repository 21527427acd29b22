/*
 * Makes the single-sequence llama context of one recognition and attaches a thread pool to it when
 * one can be made.
 */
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

OcrContext make_ocr_context(llama_model* model, std::uint32_t n_ctx) {
    const llama_context_params params = ocr_context_params(n_ctx);
    OcrContext made;
    made.context.reset(llama_init_from_model(model, params));
    // An empty context is how failure reaches the caller. A missing pool is no failure: the
    // context is returned without one.
    if (!made.context) return made;
    made.pool = local_ai::llama_support::make_threadpool(params.n_threads);
    if (made.pool) llama_attach_threadpool(made.context.get(), made.pool.get(), nullptr);
    return made;
}

}  // namespace quill::local_ocr
