// Private to the engines on llama.cpp (src/local_ai, src/local_ocr): RAII for llama.cpp's handles, the backend's one
// initialisation with llama.cpp's log routed to ours, and the capture of the
// library's error text for the messages of a failed step.
#pragma once

#include <memory>
#include <string>

#include "llama.h"

namespace quill::local_ai::llama_support {

struct ContextFree {
    void operator()(llama_context* c) const { llama_free(c); }
};
struct SamplerFree {
    void operator()(llama_sampler* s) const { llama_sampler_free(s); }
};
using ContextPtr = std::unique_ptr<llama_context, ContextFree>;
using SamplerPtr = std::unique_ptr<llama_sampler, SamplerFree>;

struct ThreadpoolFree {
    void operator()(ggml_threadpool* pool) const;
};
using ThreadpoolPtr = std::unique_ptr<ggml_threadpool, ThreadpoolFree>;

// A CPU threadpool of `threads` workers that a context keeps for all its
// decodes; without one, ggml starts and joins its threads at every decode.
// Null when the CPU backend offers none. Must outlive the contexts it is
// attached to.
ThreadpoolPtr make_threadpool(int threads);

// A batch from llama_batch_init, freed with it.
class Batch {
public:
    explicit Batch(int32_t capacity) : batch_(llama_batch_init(capacity, 0, 1)), capacity_(capacity) {}
    ~Batch() { llama_batch_free(batch_); }
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;

    void clear() { batch_.n_tokens = 0; }
    // False when the batch is full.
    bool add(llama_token token, llama_pos pos, bool logits) {
        if (batch_.n_tokens >= capacity_) return false;
        const int32_t i = batch_.n_tokens++;
        batch_.token[i] = token;
        batch_.pos[i] = pos;
        batch_.n_seq_id[i] = 1;
        batch_.seq_id[i][0] = 0;
        batch_.logits[i] = logits;
        return true;
    }
    llama_batch& get() { return batch_; }
    int32_t size() const { return batch_.n_tokens; }

private:
    llama_batch batch_;
    int32_t capacity_;
};

// Routes llama.cpp's and ggml's log to ours at debug level (target
// quill_mark_lib::local_ai::llama), once per process.
void route_log();
// The callback route_log installs, for libraries on ggml with a log of
// their own (the multimodal library), so ErrorCapture sees their errors.
ggml_log_callback log_forwarder();
// Initialises the llama.cpp backend (once per process), log routed first.
void init_backend();

// While alive, collects what llama.cpp logs at error level on this thread.
class ErrorCapture {
public:
    ErrorCapture();
    ~ErrorCapture();
    ErrorCapture(const ErrorCapture&) = delete;
    ErrorCapture& operator=(const ErrorCapture&) = delete;
    // The captured error text, one line, or `fallback` when there is none.
    std::string text(const std::string& fallback) const;

private:
    std::string* previous_;
    std::string captured_;
};

// The piece of a token, special tokens rendered as text when `special`.
std::string token_piece(const llama_vocab* vocab, llama_token token, bool special);

}  // namespace quill::local_ai::llama_support
