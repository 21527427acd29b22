// Writes small random-weight picture pipelines of either family for tests
// and benchmarks: one safetensors file per network under the published
// tensor names and shapes of the given configuration (the UNet in 16-bit
// floats, the rest in 32-bit). The weights come from a hand-written PRNG,
// so the same configuration and seed give byte-identical files everywhere.
// The tokenizer is not written; callers copy one beside the weights.
#pragma once

#include <cstdint>
#include <filesystem>

#include "core/result.hpp"
#include "local_image/network_config.hpp"

namespace quill::fixtures {

Status write_tiny_diffusion(const std::filesystem::path& folder, const image::PipelineConfig& config,
                            std::uint64_t seed = 0x5d15);

}  // namespace quill::fixtures
