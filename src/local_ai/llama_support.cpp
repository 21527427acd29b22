#include "local_ai/llama_support.hpp"

#include <mutex>
#include <vector>

#include "core/log.hpp"

namespace quill::llama_support {
namespace {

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

void init_backend() {
    static std::once_flag once;
    std::call_once(once, [] {
        route_log();
        llama_backend_init();
    });
}

ErrorCapture::ErrorCapture() : previous_(t_capture) { t_capture = &captured_; }
ErrorCapture::~ErrorCapture() { t_capture = previous_; }

std::string ErrorCapture::text(const std::string& fallback) const {
    // The loader says "...: error loading model: <why>"; keep the why.
    std::string s = captured_;
    if (auto at = s.find("error loading model: "); at != std::string::npos) {
        s = s.substr(at + 21);
        if (auto nl = s.find('\n'); nl != std::string::npos) s.resize(nl);
    } else if (auto nl = s.find('\n'); nl != std::string::npos) {
        s.resize(nl);
    }
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s.empty() ? fallback : s;
}

std::string token_piece(const llama_vocab* vocab, llama_token token, bool special) {
    if (token == LLAMA_TOKEN_NULL) return {};
    char small[64];
    int32_t n = llama_token_to_piece(vocab, token, small, sizeof small, 0, special);
    if (n >= 0) return std::string(small, static_cast<std::size_t>(n));
    std::vector<char> big(static_cast<std::size_t>(-n));
    n = llama_token_to_piece(vocab, token, big.data(), static_cast<int32_t>(big.size()), 0, special);
    return n >= 0 ? std::string(big.data(), static_cast<std::size_t>(n)) : std::string();
}

}  // namespace quill::llama_support
