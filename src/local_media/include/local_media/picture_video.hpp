// Pictures and short videos through `quillmark-sd`: the page's request, its
// checks, the program's command line and the run inside the media job frame.
//
// Blocking: generate_media runs on the blocking pool and holds the media
// engine lock throughout.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/ipc_args.hpp"
#include "core/result.hpp"
#include "core/strict_json.hpp"
#include "local_media/local_media_state.hpp"
#include "shell/app_handle.hpp"
#include "shell/channel.hpp"

namespace quill::local_media {

// A value-initialised mode is the first enumerator, image, so reordering these would change what
// an empty MediaRequest starts as.
enum class MediaMode { image, video };

// Says which part of the model a file supplies. A new role also needs a row in the enum_names
// table below, which now covers all fourteen.
enum class ModelRole {
    model, diffusion_model, high_noise_diffusion_model, uncond_diffusion_model, vae, audio_vae, llm, llm_vision,
    t5xxl, clip_l, clip_g, clip_vision, embeddings_connectors, tokenizer,
};

// These carry no value: a switch is asked for by being in MediaRequest::switches and otherwise
// left out.
enum class MediaSwitch { diffusion_fa, offload_to_cpu, vae_tiling, temporal_tiling, vae_conv_direct, no_batched_cfg };

}  // namespace quill::local_media

namespace quill::json {
// The specialisations must stand in quill::json and come before the request structs that rely on
// them, which is why the local_media namespace is closed here and opened again below.
template <>
inline constexpr auto enum_names<local_media::MediaMode> =
    names_of<local_media::MediaMode>({{local_media::MediaMode::image, "image"}, {local_media::MediaMode::video, "video"}});
// The strings are the spelling the page sends. An enumerator can be renamed freely, but changing
// its text breaks requests that use the old one.
template <>
inline constexpr auto enum_names<local_media::ModelRole> = names_of<local_media::ModelRole>({
    {local_media::ModelRole::model, "model"},
    {local_media::ModelRole::diffusion_model, "diffusion_model"},
    {local_media::ModelRole::high_noise_diffusion_model, "high_noise_diffusion_model"},
    {local_media::ModelRole::uncond_diffusion_model, "uncond_diffusion_model"},
    {local_media::ModelRole::vae, "vae"},
    {local_media::ModelRole::audio_vae, "audio_vae"},
    {local_media::ModelRole::llm, "llm"},
    {local_media::ModelRole::llm_vision, "llm_vision"},
    {local_media::ModelRole::t5xxl, "t5xxl"},
    {local_media::ModelRole::clip_l, "clip_l"},
    {local_media::ModelRole::clip_g, "clip_g"},
    {local_media::ModelRole::clip_vision, "clip_vision"},
    {local_media::ModelRole::embeddings_connectors, "embeddings_connectors"},
    {local_media::ModelRole::tokenizer, "tokenizer"},
});
template <>
inline constexpr auto enum_names<local_media::MediaSwitch> = names_of<local_media::MediaSwitch>({
    {local_media::MediaSwitch::diffusion_fa, "diffusion_fa"},
    {local_media::MediaSwitch::offload_to_cpu, "offload_to_cpu"},
    {local_media::MediaSwitch::vae_tiling, "vae_tiling"},
    {local_media::MediaSwitch::temporal_tiling, "temporal_tiling"},
    {local_media::MediaSwitch::vae_conv_direct, "vae_conv_direct"},
    {local_media::MediaSwitch::no_batched_cfg, "no_batched_cfg"},
});
}  // namespace quill::json

namespace quill::local_media {

// The role travels with each file name, so the meaning of a file does not depend on its place in
// the list.
struct ModelFile {
    ModelRole role{};
    std::string file;
    static constexpr std::string_view json_name = "ModelFile";
    static constexpr bool json_array_form = true;
    static constexpr auto json_fields =
        std::make_tuple(json::field("role", &ModelFile::role), json::field("file", &ModelFile::file));
};

// A LoRA names its own model folder, separate from the model of the request. For example, model
// "custom-ink" with file "ink.safetensors" resolves to "custom-ink/ink.safetensors"; the weight is
// no part of that path.
struct LoraUse {
    std::string model;
    std::string file;
    // Kept as a 32-bit float so that float_text can give the short form: 0.8 stays "0.8", where
    // the same value widened to double would print as 0.800000011920929.
    float weight = 0;
    static constexpr std::string_view json_name = "LoraUse";
    static constexpr bool json_array_form = true;
    static constexpr auto json_fields = std::make_tuple(
        json::field("model", &LoraUse::model), json::field("file", &LoraUse::file),
        json::field("weight", &LoraUse::weight));
};

// One request type serves both modes, so fields that matter only to video sit beside the common
// ones. An empty optional means that no value was given, which is different from zero or an empty
// string; keep that difference when reading a field.
struct MediaRequest {
    std::string model;
    MediaMode mode{};
    std::vector<ModelFile> files;
    std::string prompt;
    std::optional<std::string> negative_prompt;
    // Zero is only the starting value of both sizes, not a usable picture size.
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::optional<std::uint32_t> steps;
    std::optional<float> cfg_scale;
    std::optional<float> guidance;
    std::optional<std::string> sampler;
    std::optional<std::string> scheduler;
    std::optional<float> flow_shift;
    std::optional<std::uint32_t> high_noise_steps;
    std::optional<float> high_noise_cfg_scale;
    std::optional<std::string> high_noise_sampler;
    std::optional<std::string> rng;
    std::optional<std::uint32_t> frames;
    std::optional<std::uint32_t> fps;
    // Signed and 64 bits wide, unlike the unsigned 32-bit seed of MeshRequest, so negative values
    // can be carried too.
    std::optional<std::int64_t> seed;
    std::optional<std::string> init_image;
    std::optional<std::string> end_image;
    // Needs no optional: an empty list already means that there are no reference pictures. The
    // same holds for switches and loras.
    std::vector<std::string> ref_images;
    std::optional<float> strength;
    // A plain list, so the type itself does not rule out the same switch appearing twice.
    std::vector<MediaSwitch> switches;
    std::vector<LoraUse> loras;

    static constexpr std::string_view json_name = "MediaRequest";
    static constexpr bool json_array_form = true;
    // Ties the page's camelCase keys to the members. The key text is the contract with the page,
    // while a member may be renamed if its pointer here follows. The three lists marked
    // field_or_default fall back to the member's own default, an empty list; files is not among
    // them.
    static constexpr auto json_fields = std::make_tuple(
        json::field("model", &MediaRequest::model), json::field("mode", &MediaRequest::mode),
        json::field("files", &MediaRequest::files), json::field("prompt", &MediaRequest::prompt),
        json::field("negativePrompt", &MediaRequest::negative_prompt), json::field("width", &MediaRequest::width),
        json::field("height", &MediaRequest::height), json::field("steps", &MediaRequest::steps),
        json::field("cfgScale", &MediaRequest::cfg_scale), json::field("guidance", &MediaRequest::guidance),
        json::field("sampler", &MediaRequest::sampler), json::field("scheduler", &MediaRequest::scheduler),
        json::field("flowShift", &MediaRequest::flow_shift),
        json::field("highNoiseSteps", &MediaRequest::high_noise_steps),
        json::field("highNoiseCfgScale", &MediaRequest::high_noise_cfg_scale),
        json::field("highNoiseSampler", &MediaRequest::high_noise_sampler), json::field("rng", &MediaRequest::rng),
        json::field("frames", &MediaRequest::frames), json::field("fps", &MediaRequest::fps),
        json::field("seed", &MediaRequest::seed), json::field("initImage", &MediaRequest::init_image),
        json::field("endImage", &MediaRequest::end_image),
        json::field_or_default("refImages", &MediaRequest::ref_images),
        json::field("strength", &MediaRequest::strength),
        json::field_or_default("switches", &MediaRequest::switches),
        json::field_or_default("loras", &MediaRequest::loras));
};

// For a program that is installed but was built without its engine. MediaJob::finish takes a
// message of this kind as its not_built argument.
inline constexpr std::string_view k_picture_not_built = "on-device image and video generation isn't included in this build";
// Shown to the user and names a place in the settings, so it must follow if that page moves. The
// arrow is not ASCII, so the source has to be read as UTF-8.
inline constexpr std::string_view k_not_downloaded = "this model isn't fully downloaded yet (Settings → AI)";

// A 32-bit float in plain decimal with the fewest digits that read back as
// the same value and no exponent: 7.5, 1, 0.0000001.
std::string float_text(float value);

// The prompt with every "<lora:...>" tag cut out (an unclosed one to the end),
// also those that a cut makes by joining the text around it: no "<lora:"
// remains.
std::string strip_lora_tags(std::string_view prompt);

// "<model>/<file>" under the media models folder, or its message.
Result<std::string> resolve_lora_use(const LoraUse& lora);

// Decodes a picture (trimmed standard base64; PNG, JPEG or WebP by its first
// bytes; at most 40 MiB) and writes it owner-only as <name>.<ext>.
Result<std::filesystem::path> write_picture_input(const std::filesystem::path& work_dir, std::string_view name,
                                                  std::string_view base64_text);

// Returns the bytes of the finished picture or video. Since the engine lock is held throughout, a
// second call waits for the first, and deletes of model files are refused meanwhile. Without a job
// id the job can be stopped only by a cancel that names no id, because the registry then has no
// current id to match.
Result<Bytes> generate_media(const shell::AppHandle& app, LocalMediaState& state, const MediaRequest& request,
                             const shell::ChannelPtr& on_event, const std::optional<std::string>& job_id);

}  // namespace quill::local_media
