/*
 * Serves the page's speech-to-text requests: transcribe, test whether a model is ready, unload and
 * delete. The command functions at the end unpack arguments and turn results or exceptions into
 * replies; the functions above them do the work on one engine slot in LocalSttState, named by
 * k_slot. A transcription turns body bytes into samples, checks the model id and language, then
 * lets the slot find, load and run the engine. Ids are checked before a path is built from them.
 */
#include "local_stt/stt_commands.hpp"

#include <exception>

#include "local_ai/model_store.hpp"
#include "local_ai/residency.hpp"
#include "local_stt/stt_samples.hpp"
#include "ml/model_folder.hpp"

namespace quill::stt {
namespace {

namespace fs = std::filesystem;

const ml::EngineSlotKind k_slot{engine_kind::speech_to_text, "stt engine"};
}  // namespace

const std::vector<std::string>& stt_model_files() {
    static const std::vector<std::string> files = {"config.json", "tokenizer.json", "model.safetensors"};
    return files;
}

// Does not check `id` itself. With path's `/`, an absolute id would replace the root and ".."
// would climb out of it, so callers run validate_stt_model_id first.
Result<fs::path> stt_model_dir(const shell::AppHandle& app, std::string_view id) {
    auto root = local_models_dir(app, "stt");
    if (!root) return fail(std::move(root.error()));
    return *root / std::string(id);
}

Result<std::string> run_transcription(const shell::AppHandle& app, LocalSttState& state, std::string_view id,
                                      const std::optional<std::string>& language, std::span<const float> samples) {
    auto valid = validate_stt_model_id(id);
    if (!valid) return fail(std::move(valid.error()));
    const std::string lang = language.value_or("en");
    // Only a to z pass, since the code is spliced into a token such as <|en|>; "EN" and "en-US"
    // fail before the engine is touched.
    for (char c : lang)
        if (c < 'a' || c > 'z') return fail("invalid language code: " + lang);
    return ml::with_engine<LocalSttState, SttEngine>(
        app, state, k_slot, id, [&] { return stt_model_dir(app, id); }, stt_model_files(),
        [&](const fs::path& folder) { return load_stt_engine(folder, id); },
        [&](SttEngine& engine) { return transcribe_samples(engine, samples, lang); });
}

void unload_stt_engine(LocalSttState& state) { ml::unload_engine(state, k_slot); }

Status delete_stt_model_files(const shell::AppHandle& app, LocalSttState& state, std::string_view id) {
    auto valid = validate_stt_model_id(id);
    if (!valid) return fail(std::move(valid.error()));
    // Comes before the removal, so the slot lets go of this model while its folder still exists.
    ml::drop_engine_for(state, k_slot, id);
    auto folder = stt_model_dir(app, id);
    if (!folder) return fail(std::move(folder.error()));
    return ml::remove_model_folder(*folder);
}

}  // namespace quill::stt

namespace quill::commands {

CommandResult local_stt_transcribe(CommandCall& call) {
    try {
        // The body is decoded before the headers are looked at, so a malformed body is reported
        // ahead of a missing model.
        auto bytes = stt::samples_body_bytes(call.payload());
        if (!bytes) return fail(std::move(bytes.error()));
        auto samples = stt::decode_f32_samples(*bytes);
        if (!samples) return fail(std::move(samples.error()));
        auto model = call.header("x-model");
        if (!model) return fail("no model given");
        return reply_from(stt::run_transcription(call.app(), call.state<LocalSttState>(), *model,
                                                 call.header("x-language"), *samples));
    } catch (const std::exception& e) {
        return fail(std::string("transcription stopped: ") + e.what());
    }
}

CommandResult local_stt_model_ready(CommandCall& call) {
    auto model = call.arg<std::string>("model");
    if (!model) return fail(std::move(model.error()));
    auto valid = validate_stt_model_id(*model);
    if (!valid) return fail(std::move(valid.error()));
    auto folder = stt::stt_model_dir(call.app(), *model);
    if (!folder) return fail(std::move(folder.error()));
    // An absent file is a false reply, not an error; errors are kept for a bad argument, id or
    // root folder.
    return json_reply(Json(ml::model_files_present(*folder, stt::stt_model_files())));
}

CommandResult local_stt_unload(CommandCall& call) {
    try {
        stt::unload_stt_engine(call.state<LocalSttState>());
    } catch (const std::exception&) {
        // The reply is null whatever became of the job.
    }
    return null_reply();
}

CommandResult local_stt_delete_model(CommandCall& call) {
    auto model = call.arg<std::string>("model");
    if (!model) return fail(std::move(model.error()));
    try {
        return reply_from(stt::delete_stt_model_files(call.app(), call.state<LocalSttState>(), *model));
    } catch (const std::exception& e) {
        return fail(std::string("delete failed: ") + e.what());
    }
}

}  // namespace quill::commands
