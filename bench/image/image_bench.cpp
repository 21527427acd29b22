// image_bench <work folder> <sd15|sdxl-turbo> <threads>...: times the picture
// engine on random full-size components of one family written into <work
// folder>/<family>: the text encodings of a generation (the prompt, and the
// empty prompt where the family guides), one UNet step (a batch of 2 where
// it guides), the VAE decode (each after one untimed call that warms its
// working memory), and the total of the family's default steps made from
// them; then the peak resident memory against the residency need. The
// engine runs its UNet in 16-bit floats (the text encoders and the VAE in
// 32-bit); the UNet step is then timed again with the same weights widened
// to 32-bit floats, the reference's precision. Lines
// "ours_t<N>_<what> <value>" are for run.sh, which sets them beside the
// PyTorch reference.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "models/residency.hpp"
#include "local_image/image_engine.hpp"
#include "local_image/network_weights.hpp"
#include "local_image/networks.hpp"
#include "local_image/prompt_tokens.hpp"
#include "ml/safetensors.hpp"
#include "tiny_diffusion.hpp"

namespace {

namespace fs = std::filesystem;
namespace image = quill::local_image;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

double peak_rss_gb() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) * 1024.0 / 1e9;
}

// A fixed input in [-1, 1) that both sides build the same way.
std::vector<float> wave(std::size_t n) {
    std::vector<float> v(n);
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<float>((i * 2654435761u % 1000) / 500.0 - 1.0);
    return v;
}

// Every encoder of the family on one prompt.
bool encode(image::ImageEngine& engine, const std::string& prompt, int threads) {
    for (std::size_t i = 0; i < engine.encoders.size(); ++i) {
        auto ids = image::prompt_token_ids(engine.tokenizer, engine.family().pad_tokens[i], prompt);
        if (!ids) return false;
        if (!image::run_clip(engine.runner, engine.encoders[i], engine.config.encoders[i], *ids, threads)) return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: image_bench <work folder> <sd15|sdxl-turbo> <threads>...\n");
        return 2;
    }
    const std::string id = argv[2];
    if (id != "sd15" && id != "sdxl-turbo") {
        std::fprintf(stderr, "image_bench: the family is sd15 or sdxl-turbo\n");
        return 2;
    }
    const fs::path folder = fs::path(argv[1]) / id;
    const auto& family = image::image_family(id);
    auto start = Clock::now();
    auto written = quill::fixtures::write_tiny_diffusion(folder, image::published_pipeline(family));
    if (!written) {
        std::fprintf(stderr, "%s\n", written.error().c_str());
        return 1;
    }
    fs::copy_file(QUILL_IMAGE_TOKENIZER, folder / "tokenizer.json", fs::copy_options::overwrite_existing);
    std::printf("random %s components written: %.1f s\n", id.c_str(), seconds_since(start));
    const std::uint64_t need = quill::models::estimate_model_memory(folder, family.files);

    start = Clock::now();
    auto engine = image::load_image_engine(folder, id);
    if (!engine) {
        std::fprintf(stderr, "%s\n", engine.error().c_str());
        return 1;
    }
    std::printf("engine load: %.2f s\n", seconds_since(start));

    const auto& unet = engine->config.unet;
    const int batch = family.guidance ? 2 : 1;
    const std::vector<float> x = wave(static_cast<std::size_t>(batch) * 4 * 64 * 64);
    const std::vector<float> context = wave(static_cast<std::size_t>(batch) * 77 * unet.cross_dim);
    const std::vector<float> pooled = wave(static_cast<std::size_t>(batch) * unet.addition_pooled);
    constexpr float time_ids[6] = {512, 512, 0, 0, 512, 512};
    const unsigned steps = family.default_steps;
    for (int a = 3; a < argc; ++a) {
        const int threads = std::stoi(argv[a]);
        // An untimed pass first, as for the other networks.
        if (!encode(*engine, "a photograph of an astronaut riding a horse", threads)) return 1;
        start = Clock::now();
        if (!encode(*engine, "a photograph of an astronaut riding a horse", threads)) return 1;
        if (family.guidance && !encode(*engine, "", threads)) return 1;
        const double text_s = seconds_since(start);

        image::UNetInput in;
        in.latents = x;
        in.batch = batch;
        in.context = context;
        in.timestep = 981;
        if (unet.addition_pooled > 0) {
            in.pooled = pooled;
            in.time_ids = time_ids;
        }
        // One call to warm the allocator, then the mean of two.
        if (!image::run_unet(engine->runner, engine->unet, unet, in, threads)) return 1;
        start = Clock::now();
        constexpr int k_steps = 2;
        for (int s = 0; s < k_steps; ++s)
            if (!image::run_unet(engine->runner, engine->unet, unet, in, threads)) return 1;
        const double step_s = seconds_since(start) / k_steps;

        // The same for the decoder: one call to warm its working memory,
        // then the mean of three (one decode varies by a tenth between runs).
        const std::span<const float> latent(x.data(), 4 * 64 * 64);
        if (!image::run_vae_decoder(engine->runner, engine->vae, engine->config.vae, latent, 64, 64, threads)) return 1;
        constexpr int k_decodes = 3;
        start = Clock::now();
        for (int d = 0; d < k_decodes; ++d)
            if (!image::run_vae_decoder(engine->runner, engine->vae, engine->config.vae, latent, 64, 64, threads))
                return 1;
        const double vae_s = seconds_since(start) / k_decodes;
        const double total = text_s + steps * step_s + vae_s;
        std::printf("threads %d: text %.2f s, %s step %.2f s, vae decode %.2f s, %u steps total %.1f s\n", threads,
                    text_s, family.guidance ? "guided" : "unguided", step_s, vae_s, steps, total);
        std::printf("ours_t%d_text_s %.4f\nours_t%d_step_s %.4f\nours_t%d_vae_s %.4f\nours_t%d_total_s %.4f\n", threads,
                    text_s, threads, step_s, threads, vae_s, threads, total);
    }
    std::printf("peak RSS %.2f GB, residency need %.2f GB (files x 1.25), ratio %.2f\n", peak_rss_gb(),
                static_cast<double>(need) / 1e9, peak_rss_gb() / (static_cast<double>(need) / 1e9));

    // The UNet step at the reference's precision: the same weights in 32-bit
    // floats, the 16-bit pipeline released first.
    const image::UNetConfig unet_config = unet;
    engine = quill::fail("released");
    auto file = quill::ml::SafetensorsFile::open(folder / "unet.safetensors");
    if (!file) return 1;
    auto unet32 = image::NetworkWeights::load(*file, image::unet_tensors(unet_config), image::WeightPrecision::f32);
    if (!unet32) {
        std::fprintf(stderr, "%s\n", unet32.error().c_str());
        return 1;
    }
    image::GraphRunner runner;
    for (int a = 3; a < argc; ++a) {
        const int threads = std::stoi(argv[a]);
        image::UNetInput in;
        in.latents = x;
        in.batch = batch;
        in.context = context;
        in.timestep = 981;
        if (unet_config.addition_pooled > 0) {
            in.pooled = pooled;
            in.time_ids = time_ids;
        }
        if (!image::run_unet(runner, *unet32, unet_config, in, threads)) return 1;
        start = Clock::now();
        constexpr int k_steps = 2;
        for (int s = 0; s < k_steps; ++s)
            if (!image::run_unet(runner, *unet32, unet_config, in, threads)) return 1;
        const double step_s = seconds_since(start) / k_steps;
        std::printf("threads %d: %s step with the UNet in 32-bit floats %.2f s\n", threads,
                    family.guidance ? "guided" : "unguided", step_s);
        std::printf("ours_t%d_step_f32_s %.4f\n", threads, step_s);
    }
    return 0;
}
