// The picture engine of one model folder: its family, its tokenizer, its
// text encoders, UNet and VAE decoder on ggml, and the generation of one
// 512 x 512 picture from a prompt.
//
// An ImageEngine is used by one thread at a time (the slot's lock).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "local_image/image_family.hpp"
#include "local_image/network_config.hpp"
#include "local_image/network_weights.hpp"
#include "ml/tokenizer.hpp"

namespace quill::local_image {

struct ImageEngine {
    std::string model_id;
    bool sd15 = false;  // switches guidance on
    PipelineConfig config;
    ml::Tokenizer tokenizer;
    std::vector<NetworkWeights> encoders;  // "clip.safetensors", then "clip2.safetensors"
    NetworkWeights unet;                   // 16-bit matrices
    NetworkWeights vae;                    // 32-bit floats
    GraphRunner runner;

    const ImageFamily& family() const { return image_family(model_id); }
};

// The engine of `folder` for `id`: "load tokenizer.json: ", "build clip: ",
// "build clip2: ", "build unet: ", "build vae: " followed by the error.
Result<ImageEngine> load_image_engine(const std::filesystem::path& folder, std::string_view id);

// What one generation went through, for the tests and benchmarks that look
// inside.
struct GenerationTrace {
    std::vector<double> timesteps;
    int unet_batch = 0;               // 2 with guidance
    std::vector<float> conditioning;  // the UNet's text embeddings, batch x 77 x cross
    std::vector<float> latents;       // after the last step
    std::vector<float> vae_input;     // the latents divided by the family's factor
    std::vector<std::uint8_t> png;
};

// Runs the whole pipeline for `prompt` with `steps` scheduler steps from the
// noise of `seed`.
Result<GenerationTrace> trace_generation(ImageEngine& engine, std::string_view prompt, unsigned steps,
                                         std::uint64_t seed);

// The PNG bytes of a 512 x 512 RGB picture of `prompt`. The compute buffer
// is freed afterwards, success or not.
Result<std::vector<std::uint8_t>> generate_picture(ImageEngine& engine, std::string_view prompt, unsigned steps,
                                                   std::uint64_t seed);

}  // namespace quill::local_image
