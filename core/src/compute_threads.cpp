/*
 * Chooses a thread count: a set value above zero wins, else the CPUs in the affinity mask, held
 * between 1 and 8, or 4 when the mask cannot be read.
 */
#include "core/compute_threads.hpp"

#include <sched.h>

#include <algorithm>
#include <atomic>

namespace quill {
namespace {
std::atomic<int> g_threads{0};
}

int compute_threads() {
    if (const int set = g_threads.load(); set > 0) return set;
    cpu_set_t mask;
    CPU_ZERO(&mask);
    if (sched_getaffinity(0, sizeof mask, &mask) != 0) return 4;
    return std::clamp(CPU_COUNT(&mask), 1, 8);
}

// Zero or less goes back to the automatic count.
void set_compute_threads(int threads) { g_threads.store(std::max(threads, 0)); }

bool compute_threads_set() { return g_threads.load() > 0; }

}  // namespace quill
