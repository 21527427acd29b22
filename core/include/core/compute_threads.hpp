// The thread count the on-device engines hand ggml.
//
// ggml's workers meet at spinning barriers, so more threads than free cores
// costs far more than it gains: two engines of eight threads each on a
// two-core machine run fifty times slower than one thread each. The count
// follows the cores this process may run on (taskset and cgroups narrow it).
#pragma once

namespace quill {

// The cores in this process's affinity mask, at most 8 (4 when unknown),
// unless set_compute_threads chose a count.
int compute_threads();

// 0 (the default) uses the rule above. For tests and benchmarks, where the
// machine is shared.
void set_compute_threads(int threads);

// True when set_compute_threads chose a count.
bool compute_threads_set();

}  // namespace quill
