/*
 * Loads the networks of a text-to-image model and runs them from prompt to PNG. load_image_engine
 * builds an ImageEngine from the model's folder; trace_generation then encodes the prompt,
 * denoises random latents with the UNet step by step, decodes them and keeps intermediate values
 * in its trace. generate_picture wraps it, returning the PNG alone and releasing the runner's
 * buffers. The networks run through the engine's one GraphRunner, and one seeded generator serves
 * both the starting noise and the scheduler steps, so the order of draws affects the picture.
 */
#include "local_image/image_engine.hpp"

#include "core/compute_threads.hpp"
#include "local_image/networks.hpp"
#include "local_image/picture_output.hpp"
#include "local_image/prompt_tokens.hpp"
#include "local_image/scheduler.hpp"
#include "ml/seeded_random.hpp"

namespace quill::local_image {
namespace {

namespace fs = std::filesystem;

// The SDXL UNet's time ids at 512 x 512: original size, crop corner, target size.
constexpr float k_time_ids[6] = {512, 512, 0, 0, 512, 512};

// Opens one weights file and loads the listed tensors from it at the given precision; `what`
// serves only to name the network in error messages.
Result<NetworkWeights> build(const fs::path& folder, const char* file, const char* what,
                             const std::vector<TensorShape>& tensors, WeightPrecision precision) {
    auto mapped = ml::SafetensorsFile::open(folder / file);
    if (!mapped) return fail(std::string("build ") + what + ": " + mapped.error());
    auto weights = NetworkWeights::load(*mapped, tensors, precision);
    if (!weights) return fail(std::string("build ") + what + ": " + weights.error());
    return std::move(*weights);
}

// With guidance, trace_generation makes both vectors hold two batch items, the empty prompt's
// before the real prompt's.
struct Conditioning {
    std::vector<float> context;  // batch x 77 x cross
    std::vector<float> pooled;   // batch x pooled width (SDXL)
};

// The prompt's embeddings: the encoders' outputs joined along the features.
Result<Conditioning> encode_prompt(ImageEngine& e, std::string_view prompt, int threads) {
    const auto& encoders = e.config.encoders;
    const std::size_t positions = k_token_positions;
    std::vector<TextEncoding> outputs;
    for (std::size_t i = 0; i < encoders.size(); ++i) {
        // The encoders share one tokenizer but each pads with its own token, so the ids are made
        // anew for each.
        auto ids = prompt_token_ids(e.tokenizer, e.family().pad_tokens[i], prompt);
        if (!ids) return fail(std::move(ids.error()));
        auto out = run_clip(e.runner, e.encoders[i], encoders[i], *ids, threads);
        if (!out) return fail("clip forward: " + out.error());
        outputs.push_back(std::move(*out));
    }
    Conditioning c;
    // Positions form the outer loop because each position's features must lie together. With
    // encoder widths 768 and 1280, position 1 takes floats 768 to 1535 of the first output and
    // 1280 to 2559 of the second, filling 2048 to 4095 of the context.
    for (std::size_t p = 0; p < positions; ++p)
        for (std::size_t i = 0; i < encoders.size(); ++i) {
            const auto width = static_cast<std::size_t>(encoders[i].hidden);
            const auto& h = outputs[i].hidden;
            c.context.insert(c.context.end(), h.begin() + static_cast<std::ptrdiff_t>(p * width),
                             h.begin() + static_cast<std::ptrdiff_t>((p + 1) * width));
        }
    // The pooled vector comes from the last encoder alone, so the configuration must list at least
    // one.
    c.pooled = outputs.back().pooled;
    return c;
}

}  // namespace

Result<ImageEngine> load_image_engine(const fs::path& folder, std::string_view id) {
    const bool sd15 = is_sd15_model(id);
    const PipelineConfig config = pipeline_config(image_family(id));
    auto tokenizer = ml::Tokenizer::load(folder / "tokenizer.json");
    if (!tokenizer) return fail("load tokenizer.json: " + tokenizer.error());
    std::vector<NetworkWeights> encoders;
    const char* files[] = {"clip.safetensors", "clip2.safetensors"};
    const char* names[] = {"clip", "clip2"};
    // The bound of 2 matches the two name arrays; clip2.safetensors is opened only for a
    // configuration with a second encoder.
    for (std::size_t i = 0; i < config.encoders.size() && i < 2; ++i) {
        auto clip = build(folder, files[i], names[i], clip_tensors(config.encoders[i]), WeightPrecision::f32);
        if (!clip) return fail(std::move(clip.error()));
        encoders.push_back(std::move(*clip));
    }
    // The UNet is asked for in 16-bit floats, which take half the room of 32-bit ones; the
    // encoders and the decoder use 32 bits.
    auto unet = build(folder, "unet.safetensors", "unet", unet_tensors(config.unet), WeightPrecision::f16);
    if (!unet) return fail(std::move(unet.error()));
    auto vae = build(folder, "vae.safetensors", "vae", vae_tensors(config.vae), WeightPrecision::f32);
    if (!vae) return fail(std::move(vae.error()));
    return ImageEngine{std::string(id), sd15,       config, std::move(*tokenizer), std::move(encoders),
                       std::move(*unet), std::move(*vae), GraphRunner()};
}

Result<GenerationTrace> trace_generation(ImageEngine& e, std::string_view prompt, unsigned steps,
                                         std::uint64_t seed) {
    const ImageFamily& family = e.family();
    const int threads = compute_threads();
    GenerationTrace trace;
    // The engine's own generator, seeded every time: the same seed gives
    // the same noise.
    ml::SeededRandom noise(seed);

    auto text = encode_prompt(e, prompt, threads);
    if (!text) return fail(std::move(text.error()));
    Conditioning cond = std::move(*text);
    if (family.guidance) {
        // The empty prompt's values go first and the real prompt's are appended, the order the
        // guidance loop below relies on when it splits the UNet's output.
        auto empty = encode_prompt(e, "", threads);
        if (!empty) return fail("text embeddings: " + empty.error());
        empty->context.insert(empty->context.end(), cond.context.begin(), cond.context.end());
        empty->pooled.insert(empty->pooled.end(), cond.pooled.begin(), cond.pooled.end());
        cond = std::move(*empty);
    }
    trace.unet_batch = family.guidance ? 2 : 1;
    trace.conditioning = cond.context;

    auto scheduler = make_scheduler(family.scheduler, steps);
    if (!scheduler) return fail("scheduler: " + scheduler.error());
    trace.timesteps = scheduler->timesteps;

    // Counts the latents of one picture, whatever the UNet's batch; it is also the offset of the
    // second half in a guided output.
    const std::size_t size = static_cast<std::size_t>(k_latent_channels) * k_latent_size * k_latent_size;
    std::vector<float> latents(size);
    noise.fill_normal(latents);
    for (float& v : latents) v = static_cast<float>(v * scheduler->init_noise_sigma);

    std::vector<float> input;
    for (std::size_t i = 0; i < scheduler->timesteps.size(); ++i) {
        // The scale applies only to the copy given to the UNet; scheduler_step works on the
        // unscaled latents.
        const auto scale = static_cast<float>(input_scale(*scheduler, i));
        input.clear();
        // Under guidance both batch items receive identical latents, so their outputs differ only
        // through the conditioning.
        for (int b = 0; b < trace.unet_batch; ++b)
            for (float v : latents) input.push_back(v * scale);
        UNetInput in;
        in.latents = input;
        in.batch = trace.unet_batch;
        in.width = in.height = k_latent_size;
        in.timestep = static_cast<float>(scheduler->timesteps[i]);
        in.context = cond.context;
        in.tokens = static_cast<int>(k_token_positions);
        // Only a UNet configured for pooled input gets the pooled vector and time ids; for others
        // these fields keep their defaults.
        if (e.config.unet.addition_pooled > 0) {
            in.pooled = cond.pooled;
            in.time_ids = k_time_ids;
        }
        auto eps = run_unet(e.runner, e.unet, e.config.unet, in, threads);
        if (!eps) return fail("unet: " + eps.error());
        if (family.guidance) {
            // u + (c - u) x scale, the empty prompt's half first.
            for (std::size_t k = 0; k < size; ++k) {
                // With a guidance scale of 7.5, u = 0.2 and c = 0.4 give 0.2 + 0.2 * 7.5 = 1.7.
                // Writing over the first half is harmless, as each k is read before it is written
                // and the second half is left alone.
                const float u = (*eps)[k], c = (*eps)[size + k];
                (*eps)[k] = u + (c - u) * family.guidance_scale;
            }
            // Drops the prompt's half, leaving one picture's prediction to match the size of
            // latents.
            eps->resize(size);
        }
        scheduler_step(*scheduler, i, *eps, latents, noise);
    }
    trace.latents = latents;
    trace.vae_input.resize(size);
    // The decoder takes latents divided by the family's factor; trace.latents keeps them
    // undivided.
    for (std::size_t k = 0; k < size; ++k) trace.vae_input[k] = latents[k] / family.vae_scale;

    auto decoded = run_vae_decoder(e.runner, e.vae, e.config.vae, trace.vae_input, k_latent_size, k_latent_size, threads);
    if (!decoded) return fail("vae decode: " + decoded.error());
    auto png = decoded_to_png(*decoded, k_picture_size, k_picture_size);
    if (!png) return fail(std::move(png.error()));
    trace.png = std::move(*png);
    return trace;
}

Result<std::vector<std::uint8_t>> generate_picture(ImageEngine& engine, std::string_view prompt, unsigned steps,
                                                   std::uint64_t seed) {
    // The outcome is held, not returned at once, so that the buffers are released after a failed
    // generation too.
    auto trace = trace_generation(engine, prompt, steps, seed);
    // The largest graph's buffer (the UNet's, or the decoder's at full
    // size) would otherwise stay with the idle engine, unseen by the
    // registry, which counts the weights.
    engine.runner.release();
    if (!trace) return fail(std::move(trace.error()));
    return std::move(trace->png);
}

}  // namespace quill::local_image
