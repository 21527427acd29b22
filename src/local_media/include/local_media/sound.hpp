// Sound through the helper programs: songs (a planner, then a synthesiser),
// speech and sound effects. The request's checks, the small input files the
// programs read, each program's exact command line, and the runs inside the
// media job frame.
//
// Blocking: generate_audio runs on the blocking pool and holds the media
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

enum class AudioEngine { ace_step, qwen_tts, stable_audio_open, stable_audio3, audio_cpp, cosyvoice };

enum class AudioRole {
    ace_lm, ace_synth, ace_text_encoder, ace_vae, talker, codec, dit, t5, autoencoder,
    same, conditioner, vocab, model, flow, vocoder, speaker_encoder, speech_tokenizer, voice_bank,
};

// How a role is named in messages: AceLm, Talker, SpeakerEncoder, ...
std::string_view audio_role_message_name(AudioRole role);

}  // namespace quill::local_media

namespace quill::json {
template <>
inline constexpr auto enum_names<local_media::AudioEngine> = names_of<local_media::AudioEngine>({
    {local_media::AudioEngine::ace_step, "ace_step"},
    {local_media::AudioEngine::qwen_tts, "qwen_tts"},
    {local_media::AudioEngine::stable_audio_open, "stable_audio_open"},
    {local_media::AudioEngine::stable_audio3, "stable_audio3"},
    {local_media::AudioEngine::audio_cpp, "audio_cpp"},
    {local_media::AudioEngine::cosyvoice, "cosyvoice"},
});
template <>
inline constexpr auto enum_names<local_media::AudioRole> = names_of<local_media::AudioRole>({
    {local_media::AudioRole::ace_lm, "ace_lm"},
    {local_media::AudioRole::ace_synth, "ace_synth"},
    {local_media::AudioRole::ace_text_encoder, "ace_text_encoder"},
    {local_media::AudioRole::ace_vae, "ace_vae"},
    {local_media::AudioRole::talker, "talker"},
    {local_media::AudioRole::codec, "codec"},
    {local_media::AudioRole::dit, "dit"},
    {local_media::AudioRole::t5, "t5"},
    {local_media::AudioRole::autoencoder, "autoencoder"},
    {local_media::AudioRole::same, "same"},
    {local_media::AudioRole::conditioner, "conditioner"},
    {local_media::AudioRole::vocab, "vocab"},
    {local_media::AudioRole::model, "model"},
    {local_media::AudioRole::flow, "flow"},
    {local_media::AudioRole::vocoder, "vocoder"},
    {local_media::AudioRole::speaker_encoder, "speaker_encoder"},
    {local_media::AudioRole::speech_tokenizer, "speech_tokenizer"},
    {local_media::AudioRole::voice_bank, "voice_bank"},
});
}  // namespace quill::json

namespace quill::local_media {

struct AudioFile {
    AudioRole role{};
    std::string file;
    static constexpr std::string_view json_name = "AudioFile";
    static constexpr bool json_array_form = true;
    static constexpr auto json_fields =
        std::make_tuple(json::field("role", &AudioFile::role), json::field("file", &AudioFile::file));
};

struct VoiceReference {
    std::string wav;                  // base64 of a WAV file
    std::optional<std::string> text;  // the words said in it
    static constexpr std::string_view json_name = "VoiceReference";
    static constexpr bool json_array_form = true;
    static constexpr auto json_fields =
        std::make_tuple(json::field("wav", &VoiceReference::wav), json::field("text", &VoiceReference::text));
};

struct AudioRequest {
    std::string model;
    AudioEngine engine{};
    std::vector<AudioFile> files;
    std::string text;
    std::optional<std::string> lyrics;
    std::optional<float> seconds;
    std::optional<std::int64_t> seed;
    std::optional<std::string> voice;
    std::optional<std::string> language;
    std::optional<std::string> family;
    std::optional<std::string> instruct;
    std::optional<VoiceReference> reference;
    std::optional<std::uint32_t> steps;

    static constexpr std::string_view json_name = "AudioRequest";
    static constexpr bool json_array_form = true;
    static constexpr auto json_fields = std::make_tuple(
        json::field("model", &AudioRequest::model), json::field("engine", &AudioRequest::engine),
        json::field("files", &AudioRequest::files), json::field("text", &AudioRequest::text),
        json::field("lyrics", &AudioRequest::lyrics), json::field("seconds", &AudioRequest::seconds),
        json::field("seed", &AudioRequest::seed), json::field("voice", &AudioRequest::voice),
        json::field("language", &AudioRequest::language), json::field("family", &AudioRequest::family),
        json::field("instruct", &AudioRequest::instruct), json::field("reference", &AudioRequest::reference),
        json::field("steps", &AudioRequest::steps));
};

// One program run of a generation.
struct AudioStep {
    std::string program;
    std::vector<std::string> args;
    std::optional<std::filesystem::path> input;  // standard input
};

inline constexpr std::string_view k_sound_not_built = "this kind of on-device sound isn't included in this build";

// 1 to 39 ASCII letters, digits, '-' or '_'; else "invalid <what>: <value>".
Result<std::string> check_audio_token(std::string_view value, std::string_view what);

// The wanted length (10 when absent) within 1 to `cap`, with one decimal.
Result<std::string> audio_seconds(const AudioRequest& request, float cap);

// The sample decoded (trimmed canonical base64), checked as a WAV of at most
// 20 MiB and written owner-only as reference.wav.
Result<std::filesystem::path> write_voice_sample(const std::filesystem::path& work_dir, std::string_view base64_text);

// The program runs of the request, writing their input files as it goes.
Result<std::vector<AudioStep>> audio_engine_command(const AudioRequest& request,
                                                    const std::filesystem::path& model_dir,
                                                    const std::filesystem::path& work_dir);

Result<Bytes> generate_audio(const shell::AppHandle& app, LocalMediaState& state, const AudioRequest& request,
                             const shell::ChannelPtr& on_event, const std::optional<std::string>& job_id);

}  // namespace quill::local_media
