// What every harness of tests/fuzz/ defines, and how it says an input broke a
// rule of the reader: `fuzz::require(condition, "what must hold")` prints the
// rule and aborts, which the fuzzer records as a crash and the replay test
// as a failure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
// Optional: runs once, before the first input.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv);

namespace fuzz {

inline void require(bool condition, const char* rule) {
    if (condition) return;
    std::fprintf(stderr, "fuzz: broken rule: %s\n", rule);
    std::abort();
}

// `text` with every `mark` replaced by `with`: how a harness puts into an
// input what only it can know (an id the reader gave, a proof of its token).
inline std::string replace_marks(std::string_view text, std::string_view mark, std::string_view with) {
    std::string out;
    for (std::size_t at = 0;;) {
        const auto found = text.find(mark, at);
        out.append(text.substr(at, found - at));
        if (found == std::string_view::npos) return out;
        out += with;
        at = found + mark.size();
    }
}

}  // namespace fuzz
