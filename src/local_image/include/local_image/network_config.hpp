// The sizes of the pipeline's networks: the published configurations of the
// two families at 512 x 512, and, for the tests, small pipelines of the same
// structure chosen through a process-wide override.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "local_image/image_family.hpp"

namespace quill::local_image {

enum class Activation { quick_gelu, gelu };

struct ClipConfig {
    int vocab = 49408;
    int positions = 77;
    int hidden = 768;
    int intermediate = 3072;
    int heads = 12;
    int layers = 12;
    Activation activation = Activation::quick_gelu;
    int projection = 0;          // text_projection's width; 0 when the file has none
    bool penultimate = false;    // condition on the second-to-last layer, before the final norm
    std::string prefix = "text_model.";
};

struct UNetConfig {
    std::vector<int> channels = {320, 640, 1280, 1280};
    std::vector<bool> attention = {true, true, true, false};  // cross-attention per level
    std::vector<int> depth = {1, 1, 1, 0};                    // transformer blocks per attention
    int layers_per_block = 2;
    int heads = 8;          // with head_dim 0: the same number of heads at every level
    int head_dim = 0;       // > 0: heads = channels / head_dim
    int cross_dim = 768;
    int groups = 32;
    bool linear_projection = false;
    int mid_depth = 1;      // transformer blocks of the middle block's attention
    // The added text-time embedding: pooled text of this width plus six
    // time ids of this width each; 0 when the network has none.
    int addition_pooled = 0;
    int addition_time_dim = 0;
};

struct VaeConfig {
    std::vector<int> channels = {128, 256, 512, 512};
    int layers_per_block = 2;
    int latent_channels = 4;
    int groups = 32;
};

struct PipelineConfig {
    std::vector<ClipConfig> encoders;  // one, or two joined along the last axis
    UNetConfig unet;
    VaeConfig vae;
};

// The published configuration of the family.
PipelineConfig published_pipeline(const ImageFamily& family);

// Small networks of the family's structure (two-layer encoders, two UNet
// levels of one block, a four-level VAE of few channels).
PipelineConfig tiny_pipeline(const ImageFamily& family);

// The configuration the engine builds: the override when one is set, else
// the published one.
PipelineConfig pipeline_config(const ImageFamily& family);

// For tests: build tiny_pipeline for every family from now on (or the
// published ones again).
void use_tiny_pipelines(bool tiny);

}  // namespace quill::local_image
