// Inputs for the kernel tests: values in [-1, 1) from a fixed sequence.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace quill::local_image::testing {

inline std::vector<float> values(std::size_t n, std::uint32_t seed) {
    std::vector<float> v(n);
    std::uint32_t s = seed * 2654435761u + 1;
    for (float& x : v) {
        s = s * 1664525u + 1013904223u;
        x = static_cast<float>(s >> 8) / static_cast<float>(1u << 23) - 1.0f;
    }
    return v;
}

}  // namespace quill::local_image::testing
