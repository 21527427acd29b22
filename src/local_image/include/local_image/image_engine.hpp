// The picture engine of one model folder: its family, its tokenizer and
// the weight files of its text encoders, UNet and VAE, and the generation
// of one 512 x 512 picture from a prompt.
//
// An ImageEngine is used by one thread at a time (the slot's lock).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "local_image/image_family.hpp"
#include "ml/safetensors.hpp"
#include "ml/tokenizer.hpp"

namespace quill::image {

struct ImageEngine {
    std::string model_id;
    bool sd15 = false;  // switches guidance on
    ml::Tokenizer tokenizer;
    ml::SafetensorsFile clip;
    std::optional<ml::SafetensorsFile> clip2;  // the SDXL-Turbo family only
    ml::SafetensorsFile unet;
    ml::SafetensorsFile vae;

    const ImageFamily& family() const { return image_family(model_id); }
};

// The engine of `folder` for `id`: "load tokenizer.json: ", "build clip: ",
// "build clip2: ", "build unet: ", "build vae: " followed by the error.
Result<ImageEngine> load_image_engine(const std::filesystem::path& folder, std::string_view id);

// The PNG bytes of a 512 x 512 RGB picture of `prompt` after `steps`
// scheduler steps, starting from the noise of `seed`.
Result<std::vector<std::uint8_t>> generate_picture(ImageEngine& engine, std::string_view prompt, unsigned steps,
                                                   std::uint64_t seed);

}  // namespace quill::image
