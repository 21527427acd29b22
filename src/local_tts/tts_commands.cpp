/*
 * Carries out the page's speech commands by handing the shared engine and model helpers one slot
 * description and one folder rule. A speak request is decoded, its model id is checked, and
 * models::with_engine receives callbacks that find the folder, load the engine and synthesize with
 * it. The readiness and delete commands pass the same folder rule as loading does, so a change to
 * it reaches all of them.
 */
#include "local_tts/tts_commands.hpp"

#include <exception>

#include "local_ai/local_ai_state.hpp"
#include "models/download_commands.hpp"
#include "models/model_download.hpp"
#include "models/model_store.hpp"
#include "models/residency.hpp"
#include "models/engine_models.hpp"

namespace quill::local_tts {
namespace {

namespace fs = std::filesystem;

const models::EngineSlotKind k_slot{models::engine_kind::text_to_speech, "tts engine", "speech synthesis stopped"};
const models::ModelFolder k_models{"tts", &models::validate_tts_model_id};

}  // namespace

const std::vector<std::string>& tts_model_files() {
    // Built on the first call and kept until the process ends, so the returned reference stays
    // valid. load_tts_engine opens exactly these three names, so the list and the loader have to
    // change together.
    static const std::vector<std::string> files = {"config.json", "model.safetensors", "tokenizer.json"};
    return files;
}

Result<Bytes> run_speech_synthesis(const shell::AppHandle& app, LocalTtsState& state, const SpeakRequest& request) {
    // The id becomes part of a folder path, so a bad one is refused before the engine slot is
    // involved.
    auto valid = models::validate_tts_model_id(request.model);
    if (!valid) return fail(std::move(valid.error()));
    const std::string& id = request.model;
    // The callbacks capture request and id by reference, and id itself refers into request, so
    // they are valid only while this call lasts.
    return models::with_engine<LocalTtsState, TtsEngine>(
        app, state, k_slot, id, [&] { return models::model_dir(app, k_models, id); }, tts_model_files(),
        [&](const fs::path& folder) { return load_tts_engine(folder, id); },
        [&](TtsEngine& engine) {
            // A request without a seed uses 0, so it starts its sampler exactly as one that asks
            // for seed 0.
            return synthesize_speech(engine, request.text, description_of(request),
                                     tts_step_budget(request.text, request.max_steps), request.seed.value_or(0));
        });
}

}  // namespace quill::local_tts

namespace quill::commands {

CommandResult local_tts_speak(CommandCall& call) {
    auto request = call.arg<local_tts::SpeakRequest>("request");
    if (!request) return fail(std::move(request.error()));
    // An exception thrown while loading or synthesizing becomes a failed reply instead of leaving
    // the command.
    try {
        return reply_from(
            local_tts::run_speech_synthesis(call.app(), call.state<local_tts::LocalTtsState>(), *request));
    } catch (const std::exception& e) {
        return fail(std::string("speech synthesis stopped: ") + e.what());
    }
}

CommandResult local_tts_model_ready(CommandCall& call) {
    auto model = call.arg<std::string>("model");
    if (!model) return fail(std::move(model.error()));
    return reply_from(models::engine_model_ready(call.app(), local_tts::k_models, *model, local_tts::tts_model_files()));
}

CommandResult local_tts_unload(CommandCall& call) {
    return models::unload_engine_command<local_tts::LocalTtsState>(call, local_tts::k_slot);
}

CommandResult local_tts_delete_model(CommandCall& call) {
    return models::delete_model_command<local_tts::LocalTtsState>(call, local_tts::k_slot, local_tts::k_models);
}

// Into local-models/tts/<model id>/, over the text engine's download registry.
CommandResult local_tts_download_file(CommandCall& call) {
    return models::run_engine_download_command(call, models::engine_kind::text_to_speech,
                                               call.state<local_ai::LocalAiState>().downloads,
                                               models::model_store_access(call.app()));
}

}  // namespace quill::commands
