// image_bench <work folder> <threads>...: times the picture engine on random
// full-size Stable Diffusion 1.5 components (UNet in 16-bit floats) written
// into <work folder>/sd15: the text encodings of a generation (prompt and
// empty prompt), one guided UNet step (a batch of 2), the VAE decode, and
// the total of 25 steps made from them; then the peak resident memory
// against the residency need. Lines "ours_t<N>_<what> <value>" are for
// run.sh, which sets them beside the PyTorch reference.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "core/compute_threads.hpp"
#include "local_ai/residency.hpp"
#include "local_image/image_engine.hpp"
#include "local_image/networks.hpp"
#include "local_image/prompt_tokens.hpp"
#include "tiny_diffusion.hpp"

namespace {

namespace fs = std::filesystem;
namespace image = quill::image;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

double peak_rss_gb() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) * 1024.0 / 1e9;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: image_bench <work folder> <threads>...\n");
        return 2;
    }
    const fs::path folder = fs::path(argv[1]) / "sd15";
    const auto& family = image::image_family("sd15");
    auto start = Clock::now();
    auto written = quill::fixtures::write_tiny_diffusion(folder, image::published_pipeline(family));
    if (!written) {
        std::fprintf(stderr, "%s\n", written.error().c_str());
        return 1;
    }
    fs::copy_file(QUILL_IMAGE_TOKENIZER, folder / "tokenizer.json", fs::copy_options::overwrite_existing);
    std::printf("random SD 1.5 components written: %.1f s\n", seconds_since(start));
    const std::uint64_t need = quill::estimate_model_memory(folder, family.files);

    start = Clock::now();
    auto engine = image::load_image_engine(folder, "sd15");
    if (!engine) {
        std::fprintf(stderr, "%s\n", engine.error().c_str());
        return 1;
    }
    std::printf("engine load: %.2f s\n", seconds_since(start));

    const std::vector<float> x = [] {
        std::vector<float> v(2 * 4 * 64 * 64);
        for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<float>((i * 2654435761u % 1000) / 500.0 - 1.0);
        return v;
    }();
    for (int a = 2; a < argc; ++a) {
        const int threads = std::stoi(argv[a]);
        auto ids = image::prompt_token_ids(engine->tokenizer, "<|endoftext|>", "a photograph of an astronaut riding a horse");
        auto empty = image::prompt_token_ids(engine->tokenizer, "<|endoftext|>", "");
        start = Clock::now();
        auto text = image::run_clip(engine->runner, engine->encoders[0], engine->config.encoders[0], *ids, threads);
        auto blank = image::run_clip(engine->runner, engine->encoders[0], engine->config.encoders[0], *empty, threads);
        const double text_s = seconds_since(start);
        if (!text || !blank) return 1;
        std::vector<float> context = blank->hidden;
        context.insert(context.end(), text->hidden.begin(), text->hidden.end());

        image::UNetInput in;
        in.latents = x;
        in.batch = 2;
        in.context = context;
        in.timestep = 981;
        // One call to warm the allocator, then the mean of two.
        if (!image::run_unet(engine->runner, engine->unet, engine->config.unet, in, threads)) return 1;
        start = Clock::now();
        constexpr int k_steps = 2;
        for (int s = 0; s < k_steps; ++s)
            if (!image::run_unet(engine->runner, engine->unet, engine->config.unet, in, threads)) return 1;
        const double step_s = seconds_since(start) / k_steps;

        start = Clock::now();
        auto decoded = image::run_vae_decoder(engine->runner, engine->vae, engine->config.vae,
                                              std::span<const float>(x.data(), 4 * 64 * 64), 64, 64, threads);
        const double vae_s = seconds_since(start);
        if (!decoded) return 1;
        const double total = text_s + 25 * step_s + vae_s;
        std::printf("threads %d: text %.2f s, guided step %.2f s, vae decode %.2f s, 25 steps total %.1f s\n", threads,
                    text_s, step_s, vae_s, total);
        std::printf("ours_t%d_text_s %.4f\nours_t%d_step_s %.4f\nours_t%d_vae_s %.4f\nours_t%d_total_s %.4f\n", threads,
                    text_s, threads, step_s, threads, vae_s, threads, total);
    }
    std::printf("peak RSS %.2f GB, residency need %.2f GB (files x 1.25), ratio %.2f\n", peak_rss_gb(),
                static_cast<double>(need) / 1e9, peak_rss_gb() / (static_cast<double>(need) / 1e9));
    return 0;
}
