/*
 * Holds the OCR thread count in one atomic.
 */
#include "local_ocr/ocr_threads.hpp"

#include <algorithm>
#include <atomic>
#include <thread>

namespace quill::ocr {
namespace {
std::atomic<int> g_threads{0};
}

int ocr_threads() {
    // Zero or less means unset: then the core count is used, capped at 8, or 4 when unknown.
    if (const int set = g_threads.load(); set > 0) return set;
    const unsigned cores = std::thread::hardware_concurrency();
    return cores == 0 ? 4 : static_cast<int>(std::min(cores, 8u));
}

void set_ocr_threads(int threads) { g_threads.store(threads); }

bool ocr_threads_set() { return g_threads.load() > 0; }

}  // namespace quill::ocr
