// The samples of a transcription request: the invoke body as raw bytes, or
// a JSON array of byte values, read as little-endian 32-bit floats.
#pragma once

#include <span>
#include <vector>

#include "core/ipc_args.hpp"
#include "core/result.hpp"

namespace quill::local_stt {

// The body's bytes: raw bytes as they are; a JSON array whose every element
// is an integer from 0 to 255, one byte each; anything else fails with
// "expected the samples' bytes".
Result<Bytes> samples_body_bytes(const IpcPayload& body);

// Every 4 bytes one little-endian float, in order; a count that is not a
// multiple of 4 fails with "the samples are not whole 4-byte floats".
Result<std::vector<float>> decode_f32_samples(std::span<const std::uint8_t> bytes);

}  // namespace quill::local_stt
