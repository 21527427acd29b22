// The strict JSON reader (core/strict_json.hpp) on any text: the page's IPC
// payloads, peers' messages and the application's own files all go through
// it. A value it accepts is written back and read again as the replies and
// the store do, and must come back the same.
#include <string>
#include <string_view>

#include "core/strict_json.hpp"
#include "fuzz_target.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto parsed = quill::json::parse_strict(text);
    if (!parsed) {
        fuzz::require(!parsed.error().empty(), "a refusal says why");
        return 0;
    }
    (void)quill::json::describe_found(*parsed);
    const std::string written = parsed->dump();
    auto again = quill::json::parse_strict(written);
    fuzz::require(again.has_value(), "what the reader accepted, written back, reads again");
    fuzz::require(*again == *parsed, "and reads as the same value");
    return 0;
}
