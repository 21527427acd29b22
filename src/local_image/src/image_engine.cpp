/*
 * Opens the tokenizer and weight files of one model folder and gathers them into an ImageEngine.
 * Loading runs in a fixed order and stops at the first file that fails, with an error that tells
 * which one it was. Files opened before the failure are released as their locals go out of scope.
 */
#include "local_image/image_engine.hpp"

#include "local_image/prompt_tokens.hpp"

namespace quill::image {
namespace {

namespace fs = std::filesystem;

Result<ml::SafetensorsFile> open_weights(const fs::path& folder, const char* file, const char* what) {
    auto weights = ml::SafetensorsFile::open(folder / file);
    // The prefix names the part, so a bad unet.safetensors reports "build unet: " followed by the
    // cause.
    if (!weights) return fail(std::string("build ") + what + ": " + weights.error());
    return std::move(*weights);
}

}  // namespace

Result<ImageEngine> load_image_engine(const fs::path& folder, std::string_view id) {
    const bool sd15 = is_sd15_model(id);
    auto tokenizer = ml::Tokenizer::load(folder / "tokenizer.json");
    if (!tokenizer) return fail("load tokenizer.json: " + tokenizer.error());
    auto clip = open_weights(folder, "clip.safetensors", "clip");
    if (!clip) return fail(std::move(clip.error()));
    // Stays empty for SD 1.5, which has a single text encoder, so clip2.safetensors need not exist
    // in its folder.
    std::optional<ml::SafetensorsFile> clip2;
    if (!sd15) {
        auto second = open_weights(folder, "clip2.safetensors", "clip2");
        if (!second) return fail(std::move(second.error()));
        clip2.emplace(std::move(*second));
    }
    auto unet = open_weights(folder, "unet.safetensors", "unet");
    if (!unet) return fail(std::move(unet.error()));
    auto vae = open_weights(folder, "vae.safetensors", "vae");
    if (!vae) return fail(std::move(vae.error()));
    // The values are matched to the fields by position, so this order must follow the struct's
    // declaration.
    return ImageEngine{std::string(id), sd15, std::move(*tokenizer), std::move(*clip), std::move(clip2),
                       std::move(*unet), std::move(*vae)};
}

Result<std::vector<std::uint8_t>> generate_picture(ImageEngine& engine, std::string_view prompt, unsigned steps,
                                                   std::uint64_t seed) {
    (void)steps;
    (void)seed;
    const ImageFamily& family = engine.family();
    for (std::string_view pad : family.pad_tokens) {
        auto ids = prompt_token_ids(engine.tokenizer, pad, prompt);
        if (!ids) return fail("text embeddings: " + ids.error());
    }
    return fail("image generation is not available in this build: its networks are not built yet");
}

}  // namespace quill::image
