/*
 * Turns an audio request into one or more helper runs and returns the WAV they leave behind.
 * generate_audio checks the model files, asks audio_engine_command for the steps, runs them in
 * order and reads the output file. audio_engine_command hands the request to one builder per
 * engine; ace_step returns two steps, the others one. The builders share small functions that look
 * up model files by role, limit the length and write text or voice samples into the job's work
 * directory.
 */
#include "local_media/sound.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <fstream>
#include <system_error>

#include "core/base64.hpp"
#include "core/decimal_text.hpp"
#include "core/utf8.hpp"
#include "job_process/utf8_stream.hpp"
#include "models/model_store.hpp"
#include "local_media/media_job.hpp"
#include "local_media/media_models.hpp"
#include "local_media/media_programs.hpp"
#include "local_media/picture_video.hpp"

namespace quill::local_media {

namespace fs = std::filesystem;

namespace {

// Counted in bytes, so text outside ASCII reaches the limit with fewer characters.
constexpr std::size_t k_max_text_bytes = 20'000;
constexpr std::size_t k_max_voice_sample_bytes = 20'971'520;

using Args = std::vector<std::string>;

// Absent and blank values both come back as an empty string, so callers need only one test.
std::string trimmed(const std::optional<std::string>& value) {
    return value ? std::string(trim_unicode_white_space(*value)) : std::string();
}

Result<std::string> role_file_name(const AudioRequest& request, AudioRole role) {
    for (const auto& f : request.files)
        if (f.role == role) return f.file;
    return fail("the model lists no " + std::string(audio_role_message_name(role)) + " file");
}

Result<std::string> role_file_path(const fs::path& model_dir, const AudioRequest& request, AudioRole role) {
    auto name = role_file_name(request, role);
    if (!name) return name;
    if (auto valid = models::validate_model_file_name(*name); !valid) return fail(std::move(valid.error()));
    return (model_dir / *name).string();
}

Result<fs::path> write_job_text_file(const fs::path& work_dir, std::string_view name, std::string_view bytes) {
    return write_job_input(work_dir, name, bytes, "write " + std::string(name));
}

// Appends "<flag> <path of role>" pairs, stopping at the first failure.
Status add_roles(Args& args, const fs::path& model_dir, const AudioRequest& request,
                 std::initializer_list<std::pair<std::string_view, AudioRole>> roles) {
    // Arguments added before a failure stay in args, so a caller has to give up args when this
    // fails, as the builders do by returning the error.
    for (const auto& [flag, role] : roles) {
        auto path = role_file_path(model_dir, request, role);
        if (!path) return fail(std::move(path.error()));
        args.emplace_back(flag);
        args.push_back(std::move(*path));
    }
    return {};
}

// A negative seed counts as unset and adds no flag, unlike in the picture command, which passes -1
// on.
void add_seed(Args& args, const AudioRequest& request) {
    if (request.seed && *request.seed >= 0) args.insert(args.end(), {"--seed", std::to_string(*request.seed)});
}

// Unwraps a Result into a new variable or returns its error from the enclosing function. It
// expands to several statements, so it can't be the body of an if without braces. It also declares
// a second variable ending in _result, so each name works once per scope. expr is evaluated once.
#define TRY_ASSIGN(var, expr)                                   \
    auto var##_result = (expr);                                 \
    if (!var##_result) return fail(std::move(var##_result.error())); \
    auto var = std::move(*var##_result)

// The do-while wrapper makes this a single statement, so it can stand under a for without braces,
// as in audio_engine_command.
#define TRY(expr)                                               \
    do {                                                        \
        if (auto try_status = (expr); !try_status) return fail(std::move(try_status.error())); \
    } while (0)

// Writes the request to song.json and returns two runs. The first program reads song.json; the
// second reads song0.json, which nothing here writes, so the first has to leave it in the work
// directory and the order can't change.
Result<std::vector<AudioStep>> ace_step(const AudioRequest& request, const fs::path& model_dir,
                                        const fs::path& work_dir) {
    const std::string lyrics_trimmed = trimmed(request.lyrics);
    const std::string lyrics = lyrics_trimmed.empty() ? "[Instrumental]" : lyrics_trimmed;
    TRY_ASSIGN(seconds, audio_seconds(request, 600));
    // Step counts out of range are pulled in, not refused: 0 becomes 1 and 500 becomes 100. An
    // unset count is 8.
    std::uint32_t steps = request.steps.value_or(8);
    steps = std::min<std::uint32_t>(std::max<std::uint32_t>(steps, 1), 100);
    // The JSON carries bare file names, with the folder given by --models, so role_file_path isn't
    // used and the names are validated here.
    TRY_ASSIGN(lm, role_file_name(request, AudioRole::ace_lm));
    TRY(models::validate_model_file_name(lm));
    TRY_ASSIGN(synth, role_file_name(request, AudioRole::ace_synth));
    TRY(models::validate_model_file_name(synth));
    json::Json song = json::Json::object();
    song["caption"] = request.text;
    song["lyrics"] = lyrics;
    // audio_seconds returns text meant for command lines, while the JSON takes a number, so it is
    // parsed back.
    song["duration"] = parse_decimal(seconds).value_or(10.0);
    song["inference_steps"] = steps;
    song["shift"] = 3.0;
    song["output_format"] = "wav16";
    song["lm_model"] = lm;
    song["synth_model"] = synth;
    if (request.seed && *request.seed >= 0) song["seed"] = *request.seed;
    if (request.language) {
        TRY_ASSIGN(language, check_audio_token(*request.language, "language"));
        song["vocal_language"] = language;
    }
    TRY_ASSIGN(song_file, write_job_text_file(work_dir, "song.json", song.dump()));
    const std::string models = model_dir.string();
    return std::vector<AudioStep>{
        {std::string(media_program::ace_lm), {"--models", models, "--request", song_file.string()}, std::nullopt},
        {std::string(media_program::ace_synth), {"--models", models, "--request", (work_dir / "song0.json").string()},
         std::nullopt},
    };
}

// The voice comes from a sample if there is one, otherwise from a named speaker; with a sample,
// request.voice is ignored. The text to speak goes to the program as the step's input file, not as
// an argument.
Result<std::vector<AudioStep>> qwen_tts(const AudioRequest& request, const fs::path& model_dir,
                                        const fs::path& work_dir, const fs::path& out) {
    Args args;
    TRY(add_roles(args, model_dir, request, {{"--model", AudioRole::talker}, {"--codec", AudioRole::codec}}));
    TRY_ASSIGN(language, check_audio_token(request.language.value_or("English"), "language"));
    args.insert(args.end(), {"--lang", language, "-o", out.string()});
    add_seed(args, request);
    if (request.reference) {
        TRY_ASSIGN(sample, write_voice_sample(work_dir, request.reference->wav));
        args.insert(args.end(), {"--ref-wav", sample.string()});
        // The transcript is optional here; blank words just leave out --ref-text.
        if (const auto words = trimmed(request.reference->text); !words.empty()) {
            TRY_ASSIGN(words_file, write_job_text_file(work_dir, "reference.txt", words));
            args.insert(args.end(), {"--ref-text", words_file.string()});
        }
    } else if (request.voice) {
        TRY_ASSIGN(voice, check_audio_token(*request.voice, "voice"));
        args.insert(args.end(), {"--speaker", voice});
    }
    if (const auto instruct = trimmed(request.instruct); !instruct.empty())
        args.insert(args.end(), {"--instruct", std::string(utf8_prefix(instruct, 500))});
    TRY_ASSIGN(line, write_job_text_file(work_dir, "line.txt", request.text));
    return std::vector<AudioStep>{{std::string(media_program::qwen_tts), std::move(args), line}};
}

// The family, arc if unset, decides the length limit: a request for 60 seconds is cut to 11 for
// arc and to 47 for sao1.
Result<std::vector<AudioStep>> stable_audio_open(const AudioRequest& request, const fs::path& model_dir,
                                                 const fs::path& out) {
    TRY_ASSIGN(family, check_audio_token(request.family.value_or("arc"), "model"));
    if (family != "arc" && family != "sao1") return fail("unknown Stable Audio Open model: " + family);
    Args args{"--model", family};
    TRY(add_roles(args, model_dir, request,
                  {{"--dit", AudioRole::dit}, {"--t5", AudioRole::t5}, {"--ae", AudioRole::autoencoder}}));
    TRY_ASSIGN(seconds, audio_seconds(request, family == "arc" ? 11 : 47));
    args.insert(args.end(),
                {"--prompt", std::string(utf8_prefix(request.text, 1'000)), "--seconds", seconds, "--out", out.string()});
    add_seed(args, request);
    // Unset steps leave the flag out; set ones are clamped, so 0 becomes 1 and 500 becomes 200.
    if (request.steps)
        args.insert(args.end(), {"--steps", std::to_string(std::min<std::uint32_t>(std::max<std::uint32_t>(*request.steps, 1), 200))});
    return std::vector<AudioStep>{{std::string(media_program::sat), std::move(args), std::nullopt}};
}

// All five model files are required, and the length is capped at 30 seconds. request.steps and
// request.language aren't read for this engine, so setting them has no effect.
Result<std::vector<AudioStep>> stable_audio3(const AudioRequest& request, const fs::path& model_dir,
                                             const fs::path& out) {
    Args args;
    TRY(add_roles(args, model_dir, request,
                  {{"--tok", AudioRole::vocab},
                   {"--t5", AudioRole::t5},
                   {"--cond", AudioRole::conditioner},
                   {"--dit", AudioRole::dit},
                   {"--same", AudioRole::same}}));
    TRY_ASSIGN(seconds, audio_seconds(request, 30));
    args.insert(args.end(),
                {"--prompt", std::string(utf8_prefix(request.text, 1'000)), "--duration", seconds, "--out", out.string()});
    add_seed(args, request);
    return std::vector<AudioStep>{{std::string(media_program::sa3), std::move(args), std::nullopt}};
}

#if defined(__APPLE__)
constexpr bool k_audio_cpp_metal = true;
#else
constexpr bool k_audio_cpp_metal = false;
#endif

// Serves four model families through one program. The family must be given, because the empty
// default fails check_audio_token. A reference sample switches the task from tts to clon, and
// request.voice isn't used.
Result<std::vector<AudioStep>> audio_cpp(const AudioRequest& request, const fs::path& model_dir,
                                         const fs::path& work_dir, const fs::path& out) {
    TRY_ASSIGN(family, check_audio_token(request.family.value_or(""), "voice model"));
    if (family != "chatterbox" && family != "chatterbox_turbo" && family != "vibevoice" && family != "breeze_tts")
        return fail("unknown voice model: " + family);
    // vibevoice gets its text trimmed and with a speaker label, so "  Hi " becomes "Speaker 1:
    // Hi"; the other families get the text as it is.
    const std::string text = family == "vibevoice" ? "Speaker 1: " + std::string(trim_unicode_white_space(request.text)) : request.text;
    Args args{"--task", request.reference ? "clon" : "tts", "--family", family};
    TRY(add_roles(args, model_dir, request, {{"--model", AudioRole::model}}));
    // Metal exists on Apple systems only; elsewhere the program picks its own.
    if (k_audio_cpp_metal) args.insert(args.end(), {"--backend", "metal"});
    args.insert(args.end(), {"--text", text, "--out", out.string()});
    add_seed(args, request);
    if (request.language) {
        TRY_ASSIGN(language, check_audio_token(*request.language, "language"));
        args.insert(args.end(), {"--language", language});
    }
    if (!request.reference) {
        // Only chatterbox insists on a sample; chatterbox_turbo and the other families run as
        // plain tts without one.
        if (family == "chatterbox") return fail("Chatterbox speaks in a voice it is given: add a voice sample");
    } else {
        TRY_ASSIGN(sample, write_voice_sample(work_dir, request.reference->wav));
        // This family takes the sample through a request option, and the sample's transcript is
        // not passed on.
        if (family == "vibevoice") {
            args.insert(args.end(), {"--request-option", "voice_samples=" + sample.string()});
        } else {
            args.insert(args.end(), {"--voice-ref", sample.string()});
            if (const auto words = trimmed(request.reference->text); !words.empty())
                args.insert(args.end(), {"--reference-text", std::string(utf8_prefix(words, 2'000))});
        }
    }
    // Instructions reach breeze_tts only and are dropped without an error for the other families.
    if (const auto instruct = trimmed(request.instruct); !instruct.empty() && family == "breeze_tts")
        args.insert(args.end(), {"--request-option", "instruct=" + std::string(utf8_prefix(instruct, 500))});
    return std::vector<AudioStep>{{std::string(media_program::audiocpp), std::move(args), std::nullopt}};
}

Result<std::vector<AudioStep>> cosyvoice(const AudioRequest& request, const fs::path& model_dir,
                                         const fs::path& work_dir, const fs::path& out) {
    // These four files get no flag of their own, so the program has to find them by name; each row
    // lists the two names accepted for a role. Checking them here turns a wrong name into a clear
    // error before the program starts.
    const std::pair<AudioRole, std::array<std::string_view, 2>> by_name[] = {
        {AudioRole::vocoder, {"cosyvoice3-hift-f16.gguf", "cosyvoice3-hift.gguf"}},
        {AudioRole::voice_bank, {"cosyvoice3-voices.gguf", "voices.gguf"}},
        {AudioRole::speaker_encoder, {"cosyvoice3-campplus-f16.gguf", "cosyvoice3-campplus.gguf"}},
        {AudioRole::speech_tokenizer, {"cosyvoice3-s3tok-f16.gguf", "cosyvoice3-s3tok.gguf"}},
    };
    for (const auto& [role, names] : by_name) {
        TRY_ASSIGN(name, role_file_name(request, role));
        if (name != names[0] && name != names[1])
            return fail("CosyVoice 3 finds its " + std::string(audio_role_message_name(role)) + " file by name, and " +
                        name + " isn't one");
    }
    Args args{"--backend", "cosyvoice3-tts"};
    TRY(add_roles(args, model_dir, request, {{"-m", AudioRole::talker}, {"--codec-model", AudioRole::flow}}));
    // The program asks the caller to vouch for the voice and the marking.
    args.insert(args.end(), {"--tts", request.text, "--tts-output", out.string(), "--i-have-rights",
                             "--no-spoken-disclaimer", "--accept-marking-responsibility"});
    add_seed(args, request);
    if (request.language) {
        TRY_ASSIGN(language, check_audio_token(*request.language, "language"));
        args.insert(args.end(), {"-l", language});
    }
    if (!request.reference) {
        // Without a sample the voice must be in the list below, and is fleurs-en if unset.
        // check_audio_token runs first, so the unknown-voice message holds only a short plain
        // name.
        TRY_ASSIGN(voice, check_audio_token(request.voice.value_or("fleurs-en"), "voice"));
        static constexpr std::string_view k_voices[] = {"fleurs-en", "fleurs-de", "fleurs-fr", "fleurs-es",
                                                        "fleurs-ja", "fleurs-ko", "fleurs-zh", "zero_shot"};
        if (std::find(std::begin(k_voices), std::end(k_voices), voice) == std::end(k_voices))
            return fail("unknown CosyVoice 3 voice: " + voice);
        args.insert(args.end(), {"--voice", voice});
    } else {
        // With a sample the transcript is required, unlike in qwen_tts, and it is tested before
        // the sample is decoded and written. --voice then takes a path in place of a name.
        const auto words = trimmed(request.reference->text);
        if (words.empty()) return fail("CosyVoice 3 needs the words said in the voice sample");
        TRY_ASSIGN(sample, write_voice_sample(work_dir, request.reference->wav));
        args.insert(args.end(), {"--voice", sample.string(), "--ref-text", std::string(utf8_prefix(words, 2'000))});
    }
    return std::vector<AudioStep>{{std::string(media_program::crispasr), std::move(args), std::nullopt}};
}

fs::path audio_output_path(const AudioRequest& request, const fs::path& work_dir) {
    return work_dir / (request.engine == AudioEngine::ace_step ? "song00.wav" : "out.wav");
}

}  // namespace

// The text goes into error messages such as "the model lists no Codec file". The results are
// string literals, so the views stay valid.
std::string_view audio_role_message_name(AudioRole role) {
    switch (role) {
        case AudioRole::ace_lm: return "AceLm";
        case AudioRole::ace_synth: return "AceSynth";
        case AudioRole::ace_text_encoder: return "AceTextEncoder";
        case AudioRole::ace_vae: return "AceVae";
        case AudioRole::talker: return "Talker";
        case AudioRole::codec: return "Codec";
        case AudioRole::dit: return "Dit";
        case AudioRole::t5: return "T5";
        case AudioRole::autoencoder: return "Autoencoder";
        case AudioRole::same: return "Same";
        case AudioRole::conditioner: return "Conditioner";
        case AudioRole::vocab: return "Vocab";
        case AudioRole::model: return "Model";
        case AudioRole::flow: return "Flow";
        case AudioRole::vocoder: return "Vocoder";
        case AudioRole::speaker_encoder: return "SpeakerEncoder";
        case AudioRole::speech_tokenizer: return "SpeechTokenizer";
        case AudioRole::voice_bank: return "VoiceBank";
    }
    return "Model";
}

// Accepts 1 to 39 ASCII letters, digits, '-' or '_': "fleurs-en" passes, while "en US" fails on
// the space and an empty string fails too. Plain range comparisons keep the locale out of it.
Result<std::string> check_audio_token(std::string_view value, std::string_view what) {
    bool ok = !value.empty() && value.size() <= 39;
    for (char c : value)
        ok = ok && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_');
    if (!ok) return fail("invalid " + std::string(what) + ": " + std::string(value));
    return std::string(value);
}

// Returns the length as text, with the engine's cap applied. Zero, negative and non-finite values
// are errors, but positive ones are clamped: 0.3 becomes 1, and 900 with a cap of 600 becomes 600.
// An unset length is 10.
Result<std::string> audio_seconds(const AudioRequest& request, float cap) {
    const float value = request.seconds.value_or(10.0f);
    if (!std::isfinite(value) || !(value > 0.0f)) return fail("length is out of range");
    const double clamped = std::min<double>(std::max<double>(value, 1.0), cap);
    return fixed_decimal(clamped, 1);
}

// Stores the sample under the fixed name reference.wav, so a work directory holds one at a time.
// The content must have RIFF at offset 0 and WAVE at offset 8.
Result<fs::path> write_voice_sample(const fs::path& work_dir, std::string_view base64_text) {
    auto bytes = decode_base64(trim_unicode_white_space(base64_text));
    if (!bytes) return fail("the voice sample wasn't valid base64");
    const std::string_view b(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    // The length test comes first because substr throws when its start lies past the end.
    if (b.size() < 44 || b.substr(0, 4) != "RIFF" || b.substr(8, 4) != "WAVE") return fail("the voice sample must be a WAV");
    if (b.size() > k_max_voice_sample_bytes) return fail("the voice sample is too long");
    return write_job_input(work_dir, "reference.wav", b, "write voice sample");
}

// Runs the checks shared by all engines, then picks the builder. Builders may write input files
// into work_dir, so it has to exist already. No program is started here.
Result<std::vector<AudioStep>> audio_engine_command(const AudioRequest& request, const fs::path& model_dir,
                                                    const fs::path& work_dir) {
    if (trim_unicode_white_space(request.text).empty()) return fail("there is nothing to make");
    if (request.text.size() > k_max_text_bytes) return fail("that text is too long");
    for (const auto& f : request.files) TRY(models::validate_model_file_name(f.file));
    const fs::path out = audio_output_path(request, work_dir);
    switch (request.engine) {
        case AudioEngine::ace_step: return ace_step(request, model_dir, work_dir);
        case AudioEngine::qwen_tts: return qwen_tts(request, model_dir, work_dir, out);
        case AudioEngine::stable_audio_open: return stable_audio_open(request, model_dir, out);
        case AudioEngine::stable_audio3: return stable_audio3(request, model_dir, out);
        case AudioEngine::audio_cpp: return audio_cpp(request, model_dir, work_dir, out);
        case AudioEngine::cosyvoice: return cosyvoice(request, model_dir, work_dir, out);
    }
    return fail("there is nothing to make");
}

// The steps have to be built before the helper check, because they name the programs needed. The
// model files are admitted once, ahead of the first step, and release_residency follows the loop
// even when a step failed or was cancelled.
Result<Bytes> generate_audio(const shell::AppHandle& app, LocalMediaState& state, const AudioRequest& request,
                             const shell::ChannelPtr& on_event, const std::optional<std::string>& job_id) {
    auto job = MediaJob::start(state, job_id);
    if (!job) return fail(std::move(job.error()));
    TRY_ASSIGN(model_dir, media_model_dir(app, request.model));
    for (const auto& f : request.files) {
        TRY(models::validate_model_file_name(f.file));
        if (!is_regular_file_at(model_dir / f.file)) return fail(std::string(k_not_downloaded));
    }
    TRY_ASSIGN(work_dir, (*job)->make_work_dir(app));
    TRY_ASSIGN(steps, audio_engine_command(request, model_dir, work_dir));
    // Every program is checked before the first one runs, so a two-step job doesn't stop halfway
    // for a missing helper.
    for (const auto& step : steps)
        if (!media_helper_built(step.program)) return fail(std::string(k_sound_not_built));
    std::vector<std::string> names;
    for (const auto& f : request.files) names.push_back(f.file);
    (*job)->admit(model_dir, names);
    MediaJob::send_load(on_event);

    std::optional<std::string> stopped;  // the message a step stopped with
    const auto n = static_cast<std::uint32_t>(steps.size());
    for (std::uint32_t i = 0; i < n && !stopped; ++i) {
        // Only a job with several steps reports phases: 1 of 2 as writing, then 2 of 2 as
        // rendering. The result of send is ignored, so a failed event doesn't stop the job.
        if (n > 1 && on_event)
            (void)on_event->send(job_process::media_event_json(job_process::PhaseEvent{i + 1, n, i == 0 ? "writing" : "rendering"}));
        auto run = (*job)->run(steps[i].program, std::move(steps[i].args), steps[i].input, {}, on_event);
        if (!run) {
            stopped = run.error();
            break;
        }
        // Tested before the exit status, so that a helper ended by a cancel isn't reported as a
        // generator failure.
        if (state.cancel.load()) break;
        if (run->outcome.status != 0) stopped = generator_failure_text(run->lines.recent_errors, run->outcome.status);
    }
    (*job)->release_residency();
    // exchange reads the flag and clears it in one step, so this cancel isn't left set for the
    // next job. It comes before the stopped test, so a cancelled job reports "cancelled" even if a
    // step also returned an error.
    if (state.cancel.exchange(false)) return fail("cancelled");
    if (stopped) return fail(std::move(*stopped));
    std::ifstream in(audio_output_path(request, work_dir), std::ios::binary);
    if (!in) return fail("the generator made no sound file");
    // The extra parentheses around the first argument keep this from being parsed as a function
    // declaration.
    Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return fail("the generator made no sound file");
    // The size test comes first and keeps the four-byte view inside the buffer when the file is
    // empty or short.
    if (bytes.size() < 44 || std::string_view(reinterpret_cast<const char*>(bytes.data()), 4) != "RIFF")
        return fail("the generator's result wasn't a WAV");
    return bytes;
}

}  // namespace quill::local_media
