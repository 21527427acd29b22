/*
 * Binds the page's speech-to-text commands to the shared model helpers. Transcription is the one
 * command worked out here: body bytes become samples, run_transcription checks id and language,
 * and models::with_engine gets the steps to find, load and use the model. Readiness, unload,
 * delete and download pass straight to helpers, told apart from other engines by k_slot, k_models
 * or the engine kind.
 */
#include "local_stt/stt_commands.hpp"

#include <exception>

#include "local_ai/local_ai_state.hpp"
#include "models/download_commands.hpp"
#include "models/model_download.hpp"
#include "models/model_store.hpp"
#include "models/residency.hpp"
#include "local_stt/stt_samples.hpp"
#include "models/engine_models.hpp"

namespace quill::local_stt {
namespace {

namespace fs = std::filesystem;

const models::EngineSlotKind k_slot{models::engine_kind::speech_to_text, "stt engine", "transcription stopped"};
// Pairs the folder name with the id check, so the helpers given k_models get both together.
const models::ModelFolder k_models{"stt", &models::validate_stt_model_id};

}  // namespace

const std::vector<std::string>& stt_model_files() {
    // Built once on first use and const from then on, so the returned reference stays good across
    // calls.
    static const std::vector<std::string> files = {"config.json", "tokenizer.json", "model.safetensors"};
    return files;
}

Result<std::string> run_transcription(const shell::AppHandle& app, LocalSttState& state, std::string_view id,
                                      const std::optional<std::string>& language, std::span<const float> samples) {
    // First, because the id goes on to name a folder.
    auto valid = models::validate_stt_model_id(id);
    if (!valid) return fail(std::move(valid.error()));
    const std::string lang = language.value_or("en");
    for (char c : lang)
        if (c < 'a' || c > 'z') return fail("invalid language code: " + lang);
    // The lambdas capture arguments and locals by reference, so with_engine has to finish with
    // them before it returns. `samples` is only a view too: local_stt_transcribe keeps the floats
    // alive through the call.
    return models::with_engine<LocalSttState, SttEngine>(
        app, state, k_slot, id, [&] { return models::model_dir(app, k_models, id); }, stt_model_files(),
        [&](const fs::path& folder) { return load_stt_engine(folder, id); },
        [&](SttEngine& engine) { return transcribe_samples(engine, samples, lang); });
}

}  // namespace quill::local_stt

namespace quill::commands {

CommandResult local_stt_transcribe(CommandCall& call) {
    try {
        auto bytes = local_stt::samples_body_bytes(call.payload());
        if (!bytes) return fail(std::move(bytes.error()));
        auto samples = local_stt::decode_f32_samples(*bytes);
        if (!samples) return fail(std::move(samples.error()));
        auto model = call.header("x-model");
        if (!model) return fail("no model given");
        // A missing language header arrives as an empty optional and becomes "en"; a missing model
        // has no such default.
        return reply_from(local_stt::run_transcription(call.app(), call.state<local_stt::LocalSttState>(), *model,
                                                 call.header("x-language"), *samples));
    } catch (const std::exception& e) {
        return fail(std::string("transcription stopped: ") + e.what());
    }
}

CommandResult local_stt_model_ready(CommandCall& call) {
    auto model = call.arg<std::string>("model");
    if (!model) return fail(std::move(model.error()));
    return reply_from(models::engine_model_ready(call.app(), local_stt::k_models, *model, local_stt::stt_model_files()));
}

CommandResult local_stt_unload(CommandCall& call) {
    return models::unload_engine_command<local_stt::LocalSttState>(call, local_stt::k_slot);
}

CommandResult local_stt_delete_model(CommandCall& call) {
    return models::delete_model_command<local_stt::LocalSttState>(call, local_stt::k_slot, local_stt::k_models);
}

// Into local-models/stt/<model id>/, over the text engine's download registry.
CommandResult local_stt_download_file(CommandCall& call) {
    return models::run_engine_download_command(call, models::engine_kind::speech_to_text,
                                               call.state<local_ai::LocalAiState>().downloads,
                                               models::model_store_access(call.app()));
}

}  // namespace quill::commands
