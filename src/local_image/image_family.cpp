/*
 * Picks one of two constant family tables from a model id, and takes the default step count from
 * that table when a request names none.
 */
#include "local_image/image_family.hpp"

#include <algorithm>

namespace quill::local_image {

bool is_sd15_model(std::string_view id) { return id == "sd15"; }

const ImageFamily& image_family(std::string_view id) {
    // Built once, on the first call, and kept until the program ends, so callers may hold the
    // returned reference.
    static const ImageFamily sd15{
        "sd15",
        {"clip.safetensors", "unet.safetensors", "vae.safetensors", "tokenizer.json"},
        {"<|endoftext|>"},
        SchedulerKind::ddim,
        25,
        true,
        7.5f,
        // The published SD 1.5 VAE's factor; decoding its latents with the
        // SDXL one gives washed-out, wrongly toned pictures.
        0.18215f,
    };
    static const ImageFamily sdxl_turbo{
        "sdxl-turbo",
        {"clip.safetensors", "clip2.safetensors", "unet.safetensors", "vae.safetensors", "tokenizer.json"},
        {"!", "!"},
        SchedulerKind::euler_ancestral,
        2,
        false,
        1.0f,
        0.13025f,
    };
    // The match is exact and no id is rejected: "SD15" gets the sdxl-turbo table.
    return is_sd15_model(id) ? sd15 : sdxl_turbo;
}

unsigned image_steps(std::string_view id, std::optional<std::uint64_t> steps) {
    const std::uint64_t asked = steps.value_or(image_family(id).default_steps);
    // Clamping in 64 bits before narrowing matters: 4294967297 becomes 50, where a cast first
    // would wrap it to 1.
    return static_cast<unsigned>(std::clamp<std::uint64_t>(asked, 1, k_max_steps));
}

}  // namespace quill::local_image
