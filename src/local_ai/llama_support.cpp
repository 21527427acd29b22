/*
 * Connects llama.cpp to the rest of the program: its log output goes to the debug log, its backend
 * is initialised once, and small helpers cover load errors, thread pools and token text. Log
 * messages pass through one callback, which also appends error text to the ErrorCapture active on
 * the calling thread, so a caller sets one up before a load and asks it for the reason afterwards.
 * Thread pools are made through functions looked up in the CPU backend's registry, so asking for
 * one can yield null.
 */
#include "local_ai/llama_support.hpp"

#include <mutex>
#include <vector>

#include "core/log.hpp"
#include "ggml-backend.h"
#include "ggml-cpu.h"

namespace quill::local_ai::llama_support {
namespace {

// Kept per thread, so a capture collects the errors logged on its own thread and misses those
// logged on others.
thread_local std::string* t_capture = nullptr;

void forward_log(ggml_log_level level, const char* text, void*) {
    if (!text) return;
    if (t_capture && level == GGML_LOG_LEVEL_ERROR) *t_capture += text;
    if (log::enabled(log::Level::debug)) {
        std::string line(text);
        while (!line.empty() && line.back() == '\n') line.pop_back();
        if (!line.empty()) log::write(log::Level::debug, "quill_mark_lib::local_ai::llama", line);
    }
}

}  // namespace

void route_log() {
    static std::once_flag once;
    std::call_once(once, [] { llama_log_set(forward_log, nullptr); });
}

ggml_log_callback log_forwarder() { return forward_log; }

void init_backend() {
    static std::once_flag once;
    std::call_once(once, [] {
        // Logging is routed first, so messages from llama_backend_init already arrive at
        // forward_log.
        route_log();
        llama_backend_init();
    });
}

// t_capture points into this object until the destructor puts the previous pointer back. Captures
// can therefore nest, but they must end on the thread that made them, innermost first.
ErrorCapture::ErrorCapture() : previous_(t_capture) { t_capture = &captured_; }
ErrorCapture::~ErrorCapture() { t_capture = previous_; }

std::string ErrorCapture::text(const std::string& fallback) const {
    // The loader says "...: error loading model: <why>"; keep the why.
    std::string s = captured_;
    if (auto at = s.find("error loading model: "); at != std::string::npos) {
        // 21 is the length of the marker, so "x: error loading model: bad magic\nmore" becomes
        // "bad magic".
        s = s.substr(at + 21);
        if (auto nl = s.find('\n'); nl != std::string::npos) s.resize(nl);
    } else if (auto nl = s.find('\n'); nl != std::string::npos) {
        s.resize(nl);
    }
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s.empty() ? fallback : s;
}

namespace {
// The CPU backend's threadpool entry points, looked up in its registry.
struct ThreadpoolApi {
    decltype(ggml_threadpool_new)* create = nullptr;
    decltype(ggml_threadpool_free)* destroy = nullptr;
};
const ThreadpoolApi& threadpool_api() {
    static const ThreadpoolApi api = [] {
        ThreadpoolApi a;
        ggml_backend_dev_t cpu = ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU);
        ggml_backend_reg_t reg = cpu ? ggml_backend_dev_backend_reg(cpu) : nullptr;
        if (reg) {
            a.create = reinterpret_cast<decltype(ggml_threadpool_new)*>(
                ggml_backend_reg_get_proc_address(reg, "ggml_threadpool_new"));
            a.destroy = reinterpret_cast<decltype(ggml_threadpool_free)*>(
                ggml_backend_reg_get_proc_address(reg, "ggml_threadpool_free"));
        }
        // Both functions or neither: make_threadpool tests create alone, and ThreadpoolFree calls
        // destroy without a test.
        if (!a.create || !a.destroy) a = {};
        return a;
    }();
    return api;
}
}  // namespace

void ThreadpoolFree::operator()(ggml_threadpool* pool) const {
    if (pool) threadpool_api().destroy(pool);
}

ThreadpoolPtr make_threadpool(int threads) {
    const ThreadpoolApi& api = threadpool_api();
    if (!api.create || threads <= 0) return nullptr;
    ggml_threadpool_params params = ggml_threadpool_params_default(threads);
    return ThreadpoolPtr(api.create(&params));
}

std::string token_piece(const llama_vocab* vocab, llama_token token, bool special) {
    if (token == LLAMA_TOKEN_NULL) return {};
    char small[64];
    // A negative result is the size needed, negated: a 90-byte piece returns -90, and the second
    // call then gets a 90-byte buffer.
    int32_t n = llama_token_to_piece(vocab, token, small, sizeof small, 0, special);
    if (n >= 0) return std::string(small, static_cast<std::size_t>(n));
    std::vector<char> big(static_cast<std::size_t>(-n));
    n = llama_token_to_piece(vocab, token, big.data(), static_cast<int32_t>(big.size()), 0, special);
    return n >= 0 ? std::string(big.data(), static_cast<std::size_t>(n)) : std::string();
}

}  // namespace quill::local_ai::llama_support
