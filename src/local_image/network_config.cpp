/*
 * Builds the layer sizes a pipeline is made from, either at full size or as a very small model of
 * the same structure. pipeline_config is the way in: it reads one process-wide flag to pick the
 * builder, and use_tiny_pipelines sets that flag. Both builders branch on family.guidance to
 * choose one text encoder or two. Configs are returned by value, so flipping the flag affects
 * later calls but not configs already handed out.
 */
#include "local_image/network_config.hpp"

#include <atomic>

namespace quill::local_image {
namespace {

std::atomic<bool> g_tiny{false};

}  // namespace

PipelineConfig published_pipeline(const ImageFamily& family) {
    PipelineConfig p;
    if (family.guidance) {  // SD 1.5
        p.encoders = {ClipConfig{}};
        return p;
    }
    ClipConfig l;
    l.penultimate = true;
    ClipConfig big_g;
    big_g.hidden = 1280;
    big_g.intermediate = 5120;
    big_g.heads = 20;
    big_g.layers = 32;
    big_g.activation = Activation::gelu;
    big_g.projection = 1280;
    big_g.penultimate = true;
    p.encoders = {l, big_g};
    p.unet.channels = {320, 640, 1280};
    p.unet.attention = {false, true, true};
    p.unet.depth = {0, 2, 10};
    p.unet.mid_depth = 10;
    // With head_dim set, the head count follows the channels: 640 / 64 = 10 and 1280 / 64 = 20.
    p.unet.head_dim = 64;
    p.unet.cross_dim = 2048;
    p.unet.linear_projection = true;
    p.unet.addition_pooled = 1280;
    p.unet.addition_time_dim = 256;
    return p;
}

PipelineConfig tiny_pipeline(const ImageFamily& family) {
    ClipConfig clip;
    clip.vocab = 69;
    clip.hidden = 32;
    clip.intermediate = 64;
    clip.heads = 4;
    clip.layers = 2;
    PipelineConfig p;
    UNetConfig& u = p.unet;
    u.channels = {32, 64};
    u.attention = {true, false};
    u.depth = {1, 0};
    u.layers_per_block = 1;
    u.heads = 2;
    u.groups = 8;
    u.cross_dim = 32;
    if (family.guidance) {
        p.encoders = {clip};
    } else {
        clip.penultimate = true;
        ClipConfig second = clip;
        second.hidden = 48;
        second.intermediate = 96;
        second.activation = Activation::gelu;
        second.projection = 40;
        p.encoders = {clip, second};
        u.attention = {false, true};
        u.depth = {0, 2};
        u.mid_depth = 2;
        u.heads = 0;
        u.head_dim = 16;
        // Equals the two encoders' hidden sizes together, 32 + 48 = 80; addition_pooled below
        // likewise equals second.projection, 40.
        u.cross_dim = 80;
        u.linear_projection = true;
        u.addition_pooled = 40;
        u.addition_time_dim = 8;
    }
    p.vae.channels = {8, 8, 16, 16};
    p.vae.layers_per_block = 1;
    p.vae.groups = 4;
    return p;
}

PipelineConfig pipeline_config(const ImageFamily& family) {
    return g_tiny.load() ? tiny_pipeline(family) : published_pipeline(family);
}

void use_tiny_pipelines(bool tiny) { g_tiny.store(tiny); }

}  // namespace quill::local_image
