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

// The names the VAE decoder's middle attention is written under: today's
// (to_q, to_k, to_v, to_out.0) or those of the VAE files published for the
// 1.x and 2.x generation (query, key, value, proj_attn). The values are the
// same either way.
enum class VaeAttentionNames { current, older };

Status write_tiny_diffusion(const std::filesystem::path& folder, const local_image::PipelineConfig& config,
                            std::uint64_t seed = 0x5d15, VaeAttentionNames vae_names = VaeAttentionNames::current);

}  // namespace quill::fixtures
