/*
 * Turns a picture or video request into a command line for the sd helper, runs it as a media job
 * and returns the result. generate_media checks that the model files, LoRAs and word lists are on
 * disk, then build_args validates the settings and writes the prompt and pictures into the job's
 * work directory, and the finished arguments go to the job. The output name is worked out
 * separately in both functions, so the two must agree. write_picture_input is shared with the mesh
 * program, which stores its input through it.
 */
#include "local_media/picture_video.hpp"

#include <charconv>
#include <cmath>
#include <system_error>

#include "core/base64.hpp"
#include "core/utf8.hpp"
#include "job_process/utf8_stream.hpp"
#include "models/model_store.hpp"
#include "local_media/media_job.hpp"
#include "local_media/media_models.hpp"
#include "local_media/media_programs.hpp"

namespace quill::local_media {

namespace fs = std::filesystem;

namespace {

// 40 MiB (40 * 1024 * 1024), compared with the decoded size, not with the length of the base64
// text.
constexpr std::uint64_t k_max_picture_bytes = 41'943'040;
constexpr std::size_t k_max_loras = 4;
// build_args uses the first ten reference pictures and drops the rest without an error, whereas
// going over k_max_loras makes the request fail.
constexpr std::size_t k_max_ref_images = 10;

// Names are matched exactly, case included, and the same list serves the main and the high-noise
// sampler. A new sampler has to be added here before a request can use it.
constexpr std::string_view k_samplers[] = {"euler", "euler_a", "heun", "dpm2", "dpm++2s_a", "dpm++2m", "dpm++2mv2",
                                           "ipndm", "ipndm_v", "lcm", "ddim_trailing", "tcd", "res_multistep",
                                           "res_2s"};
constexpr std::string_view k_schedulers[] = {"discrete", "karras", "exponential", "ays", "gits", "smoothstep",
                                             "sgm_uniform", "simple", "lcm", "bong_tangent", "kl_optimal"};
constexpr std::string_view k_rngs[] = {"std_default", "cuda", "cpu"};

template <std::size_t N>
bool is_one_of(const std::string_view (&names)[N], std::string_view name) {
    for (auto n : names)
        if (n == name) return true;
    return false;
}

// The flag spellings mix hyphens and underscores (--audio-vae but --clip_vision), so they are
// written out instead of being derived from the roles. The switch has no default label, which lets
// a compiler warn when a new role isn't handled; the return after it covers a value outside the
// enumeration.
std::string_view role_flag(ModelRole role) {
    switch (role) {
        case ModelRole::model: return "--model";
        case ModelRole::diffusion_model: return "--diffusion-model";
        case ModelRole::high_noise_diffusion_model: return "--high-noise-diffusion-model";
        case ModelRole::uncond_diffusion_model: return "--uncond-diffusion-model";
        case ModelRole::vae: return "--vae";
        case ModelRole::audio_vae: return "--audio-vae";
        case ModelRole::llm: return "--llm";
        case ModelRole::llm_vision: return "--llm_vision";
        case ModelRole::t5xxl: return "--t5xxl";
        case ModelRole::clip_l: return "--clip_l";
        case ModelRole::clip_g: return "--clip_g";
        case ModelRole::clip_vision: return "--clip_vision";
        case ModelRole::embeddings_connectors: return "--embeddings-connectors";
        case ModelRole::tokenizer: return "--tokenizer";
    }
    return "--model";
}

// Some switches are a lone flag, others a flag whose value must follow as its own argument.
// build_args passes the off form of --flash-attn and --conv-direct when their switch isn't listed,
// so a change to either flag belongs in both places.
void add_switch(std::vector<std::string>& args, MediaSwitch s) {
    switch (s) {
        case MediaSwitch::diffusion_fa: args.insert(args.end(), {"--flash-attn", "off,diffusion=on"}); return;
        case MediaSwitch::offload_to_cpu: args.emplace_back("--offload-to-cpu"); return;
        case MediaSwitch::vae_tiling: args.emplace_back("--vae-tiling"); return;
        case MediaSwitch::temporal_tiling: args.emplace_back("--temporal-tiling"); return;
        case MediaSwitch::vae_conv_direct: args.insert(args.end(), {"--conv-direct", "off,vae=on"}); return;
        case MediaSwitch::no_batched_cfg: args.insert(args.end(), {"--batched-cfg", "off"}); return;
    }
}

bool has_switch(const std::vector<MediaSwitch>& switches, MediaSwitch s) {
    for (auto x : switches)
        if (x == s) return true;
    return false;
}

// Accepts -1000 to 1000, both included. The isfinite test is needed for NaN, for which both
// comparisons are false.
Result<std::string> float_option(float value, std::string_view name) {
    if (!std::isfinite(value) || value < -1000.0f || value > 1000.0f) return fail(std::string(name) + " is out of range");
    return float_text(value);
}

Status check_sampler(const std::string& name) {
    if (!is_one_of(k_samplers, name)) return fail("unknown sampler: " + name);
    return {};
}

// Everything of steps 8 to 11 that does not need the model files.
Result<std::vector<std::string>> build_args(const MediaRequest& request, const fs::path& model_dir,
                                            const fs::path& models_root, const fs::path& work_dir) {
    // Checks and file writing are interleaved from here on, so a late error, such as an unknown
    // scheduler, returns when prompt.txt is already in the work directory.
    if (request.files.empty()) return fail("the model lists no files");
    if (request.width < 64 || request.width > 4096 || request.height < 64 || request.height > 4096)
        return fail("width and height must be between 64 and 4096");
    for (auto steps : {request.steps, request.high_noise_steps})
        if (steps && (*steps < 1 || *steps > 200)) return fail("steps must be between 1 and 200");

    const bool video = request.mode == MediaMode::video;
    std::vector<std::string> args{"--mode", video ? "vid_gen" : "img_gen"};
    for (const auto& file : request.files) {
        if (auto valid = models::validate_model_file_name(file.file); !valid) return fail(std::move(valid.error()));
        const std::string path = (model_dir / file.file).string();
        // The whole path is searched, so a comma in a folder above the model directory is enough
        // to refuse it. Other roles accept such a path.
        if (file.role == ModelRole::tokenizer && path.find_first_of(",=") != std::string::npos)
            return fail("the models folder's path has a comma or '=' in it, which this model's tokenizer can't take");
        args.emplace_back(role_flag(file.role));
        args.push_back(path);
    }
    if (request.loras.size() > k_max_loras) return fail("at most " + std::to_string(k_max_loras) + " LoRAs at once");
    // Tags typed into the prompt are removed first, so the only ones left come from request.loras
    // and have passed the checks below. With prompt "a cat", model m, file x.gguf and weight 0.8
    // the text becomes "a cat <lora:m/x.gguf:0.8>".
    std::string prompt = strip_lora_tags(request.prompt);
    for (const auto& lora : request.loras) {
        if (!std::isfinite(lora.weight) || lora.weight < -4.0f || lora.weight > 4.0f)
            return fail("LoRA strength is out of range");
        auto rel = resolve_lora_use(lora);
        if (!rel) return fail(std::move(rel.error()));
        prompt += " <lora:" + *rel + ":" + float_text(lora.weight) + ">";
    }
    // The tags hold paths relative to models_root, so the helper needs this folder to resolve
    // them.
    if (!request.loras.empty()) args.insert(args.end(), {"--lora-model-dir", models_root.string()});
    auto prompt_file = write_job_input(work_dir, "prompt.txt", prompt, "write prompt");
    if (!prompt_file) return fail(std::move(prompt_file.error()));
    args.insert(args.end(), {"--prompt-file", prompt_file->string()});
    // Trimming only decides whether there is anything to send; the file gets the text as it was
    // given.
    if (request.negative_prompt && !trim_unicode_white_space(*request.negative_prompt).empty()) {
        auto negative = write_job_input(work_dir, "negative.txt", *request.negative_prompt, "write negative prompt");
        if (!negative) return fail(std::move(negative.error()));
        args.insert(args.end(), {"--negative-prompt-file", negative->string()});
    }
    args.insert(args.end(), {"--width", std::to_string(request.width), "--height", std::to_string(request.height)});
    if (request.steps) args.insert(args.end(), {"--steps", std::to_string(*request.steps)});
    if (request.high_noise_steps) args.insert(args.end(), {"--high-noise-steps", std::to_string(*request.high_noise_steps)});
    if (request.high_noise_cfg_scale) {
        auto v = float_option(*request.high_noise_cfg_scale, "cfg scale");
        if (!v) return fail(std::move(v.error()));
        args.insert(args.end(), {"--high-noise-cfg-scale", *v});
    }
    if (request.high_noise_sampler) {
        if (auto ok = check_sampler(*request.high_noise_sampler); !ok) return fail(std::move(ok.error()));
        args.insert(args.end(), {"--high-noise-sampling-method", *request.high_noise_sampler});
    }
    if (request.rng) {
        if (!is_one_of(k_rngs, *request.rng)) return fail("unknown rng: " + *request.rng);
        args.insert(args.end(), {"--rng", *request.rng});
    }
    // The first element refers to the request's own optional, so nothing is copied. Another plain
    // number option needs only a new row.
    const std::tuple<const std::optional<float>&, std::string_view, std::string_view> floats[] = {
        {request.cfg_scale, "cfg scale", "--cfg-scale"},
        {request.guidance, "guidance", "--guidance"},
        {request.flow_shift, "flow shift", "--flow-shift"},
    };
    for (const auto& [value, name, flag] : floats) {
        if (!value) continue;
        auto v = float_option(*value, name);
        if (!v) return fail(std::move(v.error()));
        args.emplace_back(flag);
        args.push_back(*v);
    }
    if (request.sampler) {
        if (auto ok = check_sampler(*request.sampler); !ok) return fail(std::move(ok.error()));
        args.insert(args.end(), {"--sampling-method", *request.sampler});
    }
    if (request.scheduler) {
        if (!is_one_of(k_schedulers, *request.scheduler)) return fail("unknown scheduler: " + *request.scheduler);
        args.insert(args.end(), {"--scheduler", *request.scheduler});
    }
    if (video) {
        // A frame count outside 1 to 1025 is an error, while the frame rate is pulled into 1 to
        // 120: 0 becomes 1 and 240 becomes 120. With neither set, 33 frames at 24 per second last
        // about 1.4 seconds.
        const auto frames = request.frames.value_or(33);
        if (frames < 1 || frames > 1025) return fail("frames must be between 1 and 1025");
        const auto fps = std::min<std::uint32_t>(std::max<std::uint32_t>(request.fps.value_or(24), 1), 120);
        args.insert(args.end(), {"--video-frames", std::to_string(frames), "--fps", std::to_string(fps)});
    }
    args.insert(args.end(), {"--seed", std::to_string(request.seed.value_or(-1))});
    if (request.init_image) {
        auto init = write_picture_input(work_dir, "init", *request.init_image);
        if (!init) return fail(std::move(init.error()));
        args.insert(args.end(), {"--init-img", init->string()});
        // Strength is read only together with a start picture. The negated test also rejects NaN;
        // 0 is refused and 1 is accepted.
        if (request.strength) {
            const float s = *request.strength;
            if (!(s > 0.0f && s <= 1.0f)) return fail("strength must be between 0 and 1");
            args.insert(args.end(), {"--strength", float_text(s)});
        }
    }
    if (request.end_image) {
        auto end = write_picture_input(work_dir, "end", *request.end_image);
        if (!end) return fail(std::move(end.error()));
        args.insert(args.end(), {"--end-img", end->string()});
    }
    // The index goes into the file name (ref0, ref1 and so on), so pictures of the same type don't
    // overwrite each other.
    for (std::size_t i = 0; i < request.ref_images.size() && i < k_max_ref_images; ++i) {
        auto ref = write_picture_input(work_dir, "ref" + std::to_string(i), request.ref_images[i]);
        if (!ref) return fail(std::move(ref.error()));
        args.insert(args.end(), {"--ref-image", ref->string()});
    }
    // Without the switch the flag is still passed, as off, so the result doesn't depend on the
    // helper's own default.
    if (!has_switch(request.switches, MediaSwitch::diffusion_fa)) args.insert(args.end(), {"--flash-attn", "off"});
    if (!has_switch(request.switches, MediaSwitch::vae_conv_direct)) args.insert(args.end(), {"--conv-direct", "off"});
    for (auto s : request.switches) add_switch(args, s);
    // generate_media builds this same name again to collect the result, so change both together.
    args.insert(args.end(), {"--output", (work_dir / (video ? "out.webm" : "out.png")).string()});
    args.emplace_back("--disable-image-metadata");
    return args;
}

}  // namespace

// Writes the shortest plain decimal that reads back as the same float, without an exponent and
// whatever the locale: 0.8f gives "0.8" and 1.0f gives "1". Number flags and LoRA tags both use
// it. If to_chars reports an error, std::to_string takes over with its six decimals.
std::string float_text(float value) {
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
    if (ec != std::errc{}) return std::to_string(value);
    return std::string(buf, end);
}

// Traced on "<lo<lora:x>ra:y>z": the kept text grows to "<lo<lora:" and is cut back to "<lo", the
// scan jumps to the '>' after x, "ra:" completes another opening, which is cut as well, and after
// the next '>' only "z" is left.
std::string strip_lora_tags(std::string_view prompt) {
    // A tag is cut from "<lora:" to the next '>' (or the end). Cutting one
    // can join the text around it into a new "<lora:" ("<lo<lora:x>ra:..."),
    // so the tag opening is looked for in what is kept, as it grows: the
    // result holds no "<lora:" at all, in one pass over the prompt.
    constexpr std::string_view open = "<lora:";
    std::string out;
    out.reserve(prompt.size());
    for (std::size_t i = 0; i < prompt.size(); ++i) {
        out.push_back(prompt[i]);
        if (!out.ends_with(open)) continue;
        out.resize(out.size() - open.size());
        // Without a closing '>' the rest of the prompt is dropped, so "a <lora:x" keeps just "a ".
        const auto close = prompt.find('>', i + 1);
        if (close == std::string_view::npos) break;
        i = close;
    }
    return out;
}

// Returns "model/file", relative to the models root, after checking both halves. generate_media
// joins it to the root for the disk check and build_args puts it into the prompt tag, so both mean
// the same file. The extension test is case-sensitive: "x.GGUF" is refused.
Result<std::string> resolve_lora_use(const LoraUse& lora) {
    if (auto valid = validate_media_model_id(lora.model); !valid) return fail(std::move(valid.error()));
    if (!is_custom_model_id(lora.model)) return fail("not a LoRA you added: " + lora.model);
    if (auto valid = models::validate_model_file_name(lora.file); !valid) return fail(std::move(valid.error()));
    if (!lora.file.ends_with(".safetensors") && !lora.file.ends_with(".gguf"))
        return fail("a LoRA is a .safetensors or .gguf file: " + lora.file);
    return lora.model + "/" + lora.file;
}

// Decodes a base64 picture and stores it under the given name, with an extension picked from its
// leading bytes. White space around the text is ignored.
Result<fs::path> write_picture_input(const fs::path& work_dir, std::string_view name, std::string_view base64_text) {
    const auto text = trim_unicode_white_space(base64_text);
    // The size is worked out from the text before decoding, so an oversized picture is refused
    // without being decoded.
    auto size = base64_decoded_size(text);
    if (!size) return fail("a picture wasn't valid base64");
    if (*size > k_max_picture_bytes) return fail("that picture is too large");
    auto bytes = decode_base64(text);
    if (!bytes) return fail("a picture wasn't valid base64");
    const auto& b = *bytes;
    std::string_view ext;
    // The length test comes first in each branch because && stops there, which keeps the indexing
    // in range for short or empty input. In WebP the second marker sits at offset 8, after RIFF
    // and a four-byte size.
    if (b.size() >= 4 && b[0] == 0x89 && b[1] == 'P' && b[2] == 'N' && b[3] == 'G') ext = "png";
    else if (b.size() >= 2 && b[0] == 0xFF && b[1] == 0xD8) ext = "jpg";
    else if (b.size() >= 13 && std::string_view(reinterpret_cast<const char*>(b.data()), 4) == "RIFF" &&
             std::string_view(reinterpret_cast<const char*>(b.data()) + 8, 4) == "WEBP")
        ext = "webp";
    else return fail("pictures must be PNG, JPEG or WebP");
    return write_job_input(work_dir, std::string(name) + "." + std::string(ext),
                           std::string_view(reinterpret_cast<const char*>(b.data()), b.size()), "write picture");
}

// Looks for everything that must exist on disk before creating the work directory, then builds the
// arguments, and only then admits the model files and starts the helper.
Result<Bytes> generate_media(const shell::AppHandle& app, LocalMediaState& state, const MediaRequest& request,
                             const shell::ChannelPtr& on_event, const std::optional<std::string>& job_id) {
    if (!media_helper_built(media_program::sd)) return fail(std::string(k_picture_not_built));
    auto job = MediaJob::start(state, job_id);
    if (!job) return fail(std::move(job.error()));
    auto model_dir = media_model_dir(app, request.model);
    if (!model_dir) return fail(std::move(model_dir.error()));
    for (const auto& file : request.files) {
        if (auto valid = models::validate_model_file_name(file.file); !valid) return fail(std::move(valid.error()));
        if (!is_regular_file_at(*model_dir / file.file)) return fail(std::string(k_not_downloaded));
    }
    auto models_root = media_models_dir(app);
    if (!models_root) return fail(std::move(models_root.error()));
    // build_args resolves each LoRA again for its prompt tag; this pass adds the test that the
    // file exists.
    for (const auto& lora : request.loras) {
        auto rel = resolve_lora_use(lora);
        if (!rel) return fail(std::move(rel.error()));
        if (!is_regular_file_at(*models_root / *rel)) return fail("a LoRA in this request isn't on this device (Settings → AI)");
    }
    auto word_lists = word_lists_dir(app);
    if (!word_lists) return fail(std::move(word_lists.error()));
    for (const auto& row : word_list_table())
        if (!is_regular_file_at(*word_lists / row.file)) return fail(std::string(k_not_downloaded));
    auto work_dir = (*job)->make_work_dir(app);
    if (!work_dir) return fail(std::move(work_dir.error()));
    auto args = build_args(request, *model_dir, *models_root, *work_dir);
    if (!args) return fail(std::move(args.error()));

    std::vector<std::string> names;
    for (const auto& file : request.files) names.push_back(file.file);
    (*job)->admit(*model_dir, names);
    MediaJob::send_load(on_event);
    auto run = (*job)->run(media_program::sd, std::move(*args), std::nullopt,
                           {{"QUILLMARK_SD_WORD_LISTS", word_lists->string()}}, on_event);
    const auto output = *work_dir / (request.mode == MediaMode::video ? "out.webm" : "out.png");
    return (*job)->finish(std::move(run), output, k_picture_not_built);
}

}  // namespace quill::local_media
