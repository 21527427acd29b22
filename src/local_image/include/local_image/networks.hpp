// The pipeline's networks on ggml, from the published architectures: the
// CLIP text encoder (ViT-L/14 or OpenCLIP ViT-bigG/14 with its projection),
// the UNet2DCondition denoiser and the AutoencoderKL decoder. Each lists the
// tensors it reads under their published names and shapes, and runs on a
// GraphRunner with the weights loaded for that list.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/result.hpp"
#include "local_image/network_config.hpp"
#include "local_image/network_weights.hpp"

namespace quill::local_image {

std::vector<TensorShape> clip_tensors(const ClipConfig& config);
std::vector<TensorShape> unet_tensors(const UNetConfig& config);
std::vector<TensorShape> vae_tensors(const VaeConfig& config);

struct TextEncoding {
    std::vector<float> hidden;  // positions x hidden: the last layer after the final norm, or the penultimate layer
    std::vector<float> pooled;  // the projected end-of-text feature; empty without a projection
};

// The encoder's output for `ids` (config.positions of them).
Result<TextEncoding> run_clip(GraphRunner& runner, const NetworkWeights& weights, const ClipConfig& config,
                              std::span<const std::uint32_t> ids, int threads);

// What the UNet is given besides the latents.
struct UNetInput {
    std::span<const float> latents;  // batch x 4 x height x width
    int batch = 1;
    int width = 64;
    int height = 64;
    float timestep = 0;
    std::span<const float> context;  // batch x tokens x cross_dim
    int tokens = 77;
    std::span<const float> pooled;   // batch x addition_pooled, with the added text-time embedding
    std::span<const float> time_ids; // 6 values, with the added text-time embedding
};

// The noise prediction, batch x 4 x height x width.
Result<std::vector<float>> run_unet(GraphRunner& runner, const NetworkWeights& weights, const UNetConfig& config,
                                    const UNetInput& input, int threads);

// The decoded picture of one latent (4 x height x width): 3 x 8height x 8width.
Result<std::vector<float>> run_vae_decoder(GraphRunner& runner, const NetworkWeights& weights, const VaeConfig& config,
                                           std::span<const float> latents, int width, int height, int threads);

}  // namespace quill::local_image
