// Which of the vector kernels this processor can run.
#pragma once

namespace quill::local_mesh {

// AVX-512 Foundation with FMA.
inline bool cpu_has_avx512() {
#if defined(__x86_64__)
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("fma");
#else
    return false;
#endif
}

// AVX2 with FMA.
inline bool cpu_has_avx2() {
#if defined(__x86_64__)
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
#else
    return false;
#endif
}

}  // namespace quill::local_mesh
