// The strict base64 decoder (core/base64.hpp) on any text, as the HTTP
// plugin's request bodies, the vault and the peers' uploads reach it. Its
// three views of one text must agree, and since it accepts canonical text
// only, what it decodes must encode back to the very same text.
#include <string>
#include <string_view>

#include "core/base64.hpp"
#include "fuzz_target.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto decoded = quill::decode_base64(text);
    auto counted = quill::base64_decoded_size(text);
    fuzz::require(decoded.has_value() == counted.has_value(), "decode and size accept the same texts");
    if (!decoded) return 0;
    fuzz::require(decoded->size() == *counted, "size counts what decode gives");
    fuzz::require(quill::has_base64_shape(text, decoded->size()), "an accepted text has the shape of its bytes");
    fuzz::require(quill::encode_base64(*decoded) == text, "canonical text encodes back to itself");

    // The other way: the input as bytes, encoded, decodes to itself.
    const std::string coded = quill::encode_base64(text);
    auto back = quill::decode_base64(coded);
    fuzz::require(back.has_value() && std::string_view(reinterpret_cast<const char*>(back->data()), back->size()) == text,
                  "encoded bytes decode to themselves");
    return 0;
}
