/*
 * Connects the app's speech commands to a text-to-speech engine held in LocalTtsState and to model
 * folders on disk. A speak request is validated, then handed to a shared helper along with
 * callbacks that locate the folder, load the engine and synthesize. Unloading and deleting act on
 * the same state and slot, so they reach the engine that speaking uses. The command functions at
 * the end turn results and exceptions into replies.
 */
#include "local_tts/tts_commands.hpp"

#include <exception>

#include "local_ai/model_store.hpp"
#include "local_ai/residency.hpp"
#include "ml/model_folder.hpp"

namespace quill::tts {
namespace {

namespace fs = std::filesystem;

const ml::EngineSlotKind k_slot{engine_kind::text_to_speech, "tts engine"};

}  // namespace

const std::vector<std::string>& tts_model_files() {
    static const std::vector<std::string> files = {"config.json", "model.safetensors", "tokenizer.json"};
    return files;
}

// Appends the id to the models root without checking it, so callers must run validate_tts_model_id
// first; otherwise an id with path separators could point outside that root.
Result<fs::path> tts_model_dir(const shell::AppHandle& app, std::string_view id) {
    auto root = local_models_dir(app, "tts");
    if (!root) return fail(std::move(root.error()));
    return *root / std::string(id);
}

Result<Bytes> run_speech_synthesis(const shell::AppHandle& app, LocalTtsState& state, const SpeakRequest& request) {
    auto valid = validate_tts_model_id(request.model);
    if (!valid) return fail(std::move(valid.error()));
    const std::string& id = request.model;
    // The callbacks capture locals and parameters by reference, so they must not be kept or run
    // after this function returns.
    return ml::with_engine<LocalTtsState, TtsEngine>(
        app, state, k_slot, id, [&] { return tts_model_dir(app, id); }, tts_model_files(),
        [&](const fs::path& folder) { return load_tts_engine(folder, id); },
        [&](TtsEngine& engine) {
            // A request without a seed uses 0, the same as one that asks for seed 0.
            return synthesize_speech(engine, request.text, description_of(request),
                                     tts_step_budget(request.text, request.max_steps), request.seed.value_or(0));
        });
}

void unload_tts_engine(LocalTtsState& state) { ml::unload_engine(state, k_slot); }

Status delete_tts_model_files(const shell::AppHandle& app, LocalTtsState& state, std::string_view id) {
    auto valid = validate_tts_model_id(id);
    if (!valid) return fail(std::move(valid.error()));
    // The engine is dropped before its folder is removed, so files are not deleted beneath a model
    // still held in the slot. An invalid id returns earlier, leaving both untouched; a failed
    // folder lookup returns with the drop already done.
    ml::drop_engine_for(state, k_slot, id);
    auto folder = tts_model_dir(app, id);
    if (!folder) return fail(std::move(folder.error()));
    return ml::remove_model_folder(*folder);
}

}  // namespace quill::tts

namespace quill::commands {

CommandResult local_tts_speak(CommandCall& call) {
    auto request = call.arg<tts::SpeakRequest>("request");
    if (!request) return fail(std::move(request.error()));
    // Exceptions from loading or synthesis become an error reply here instead of leaving the
    // command handler.
    try {
        return reply_from(tts::run_speech_synthesis(call.app(), call.state<LocalTtsState>(), *request));
    } catch (const std::exception& e) {
        return fail(std::string("speech synthesis stopped: ") + e.what());
    }
}

CommandResult local_tts_model_ready(CommandCall& call) {
    auto model = call.arg<std::string>("model");
    if (!model) return fail(std::move(model.error()));
    auto valid = validate_tts_model_id(*model);
    if (!valid) return fail(std::move(valid.error()));
    auto folder = tts::tts_model_dir(call.app(), *model);
    if (!folder) return fail(std::move(folder.error()));
    // Absent files are not an error: the check's result is itself the reply, and failure is kept
    // for a bad argument, id or root.
    return json_reply(Json(ml::model_files_present(*folder, tts::tts_model_files())));
}

CommandResult local_tts_unload(CommandCall& call) {
    try {
        tts::unload_tts_engine(call.state<LocalTtsState>());
    } catch (const std::exception&) {
        // The reply is null whatever became of the job.
    }
    return null_reply();
}

CommandResult local_tts_delete_model(CommandCall& call) {
    auto model = call.arg<std::string>("model");
    if (!model) return fail(std::move(model.error()));
    try {
        // The id is validated inside delete_tts_model_files, so this handler passes it on
        // unchecked.
        return reply_from(tts::delete_tts_model_files(call.app(), call.state<LocalTtsState>(), *model));
    } catch (const std::exception& e) {
        return fail(std::string("delete failed: ") + e.what());
    }
}

}  // namespace quill::commands
