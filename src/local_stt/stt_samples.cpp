/*
 * Turns a request body into sample bytes, and sample bytes into floats. A body may come as raw
 * bytes or as a JSON array of integers, and both give the same byte vector for the decoder.
 */
#include "local_stt/stt_samples.hpp"

#include <bit>
#include <cstdint>

namespace quill::local_stt {

Result<Bytes> samples_body_bytes(const IpcPayload& body) {
    if (const Bytes* raw = body.bytes()) return *raw;
    const json::Json* value = body.json();
    const std::string refused = "expected the samples' bytes";
    if (!value || !value->is_array()) return fail(refused);
    Bytes out;
    out.reserve(value->size());
    for (const auto& e : *value) {
        if (!e.is_number_integer()) return fail(refused);
        const auto v = e.get<std::int64_t>();
        // Checked on the 64-bit value, since the cast below would wrap 256 to 0.
        if (v < 0 || v > 255) return fail(refused);
        out.push_back(static_cast<std::uint8_t>(v));
    }
    return out;
}

Result<std::vector<float>> decode_f32_samples(std::span<const std::uint8_t> bytes) {
    if (bytes.size() % 4 != 0) return fail("the samples are not whole 4-byte floats");
    std::vector<float> out(bytes.size() / 4);
    for (std::size_t i = 0; i < out.size(); ++i) {
        const std::uint8_t* p = bytes.data() + 4 * i;
        // Built by shifts, so the input is little-endian on any host: 00 00 80 3F becomes
        // 0x3F800000, which is 1.0.
        out[i] = std::bit_cast<float>(std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
                                      std::uint32_t{p[3]} << 24);
    }
    return out;
}

}  // namespace quill::local_stt
