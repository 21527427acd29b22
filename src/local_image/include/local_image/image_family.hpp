// The two picture model families and what each fixes: its files, its
// padding token, its scheduler, its default number of steps, guidance and
// the VAE's latent scaling. The id "sd15" is Stable Diffusion 1.5; every
// other id is the SDXL-Turbo architecture.
//
// Thread-safe: constant tables and pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quill::local_image {

inline constexpr int k_picture_size = 512;     // width and height
inline constexpr int k_latent_size = 64;       // k_picture_size / 8
inline constexpr int k_latent_channels = 4;
inline constexpr std::size_t k_token_positions = 77;
inline constexpr unsigned k_max_steps = 50;

enum class SchedulerKind { ddim, euler_ancestral };

struct ImageFamily {
    std::string_view name;                 // "sd15" or "sdxl-turbo"
    std::vector<std::string> files;        // in the order readiness tests them
    std::vector<std::string_view> pad_tokens;  // one per text encoder
    SchedulerKind scheduler;
    unsigned default_steps;
    bool guidance;                         // classifier-free, empty negative prompt
    float guidance_scale;
    float vae_scale;                       // latents are divided by it before decoding
};

// True when the id is exactly "sd15".
bool is_sd15_model(std::string_view id);

// The family of a model id.
const ImageFamily& image_family(std::string_view id);

// The steps of a request: the family's default when absent, at most 50, and
// 1 for 0.
unsigned image_steps(std::string_view id, std::optional<std::uint64_t> steps);

}  // namespace quill::local_image
