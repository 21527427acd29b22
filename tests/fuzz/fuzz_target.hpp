// What every harness of tests/fuzz/ defines, and how it says an input broke a
// rule of the reader: `fuzz::require(condition, "what must hold")` prints the
// rule and aborts, which the fuzzer records as a crash and the replay test
// as a failure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
// Optional: runs once, before the first input.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv);

namespace fuzz {

inline void require(bool condition, const char* rule) {
    if (condition) return;
    std::fprintf(stderr, "fuzz: broken rule: %s\n", rule);
    std::abort();
}

}  // namespace fuzz
