/*
 * Runs, unloads, deletes, checks and downloads local OCR models for the page. Recognition picks
 * one of two engines by the files in the model's folder: the llama one, which is reached through
 * the text engine's state, or the transformer one, which is held in LocalOcrState. Unloading and
 * deleting therefore have to reach both states. The command functions at the end unpack the
 * arguments, fetch the shared states from the call and turn results and errors into replies.
 */
#include "local_ocr/local_ocr_commands.hpp"

#include "local_ai/local_ai_state.hpp"
#include "models/download_commands.hpp"
#include "models/model_download.hpp"
#include "core/base64.hpp"
#include "models/model_store.hpp"
#include "models/residency.hpp"
#include "local_ocr/llama_ocr.hpp"
#include "local_ocr/model_layout.hpp"
#include "models/model_folder.hpp"

namespace quill::local_ocr {
namespace {

namespace fs = std::filesystem;

// Loading, unloading and dropping all pass this one value, so they name the same slot of
// LocalOcrState.
const models::EngineSlotKind k_ocr_slot{models::engine_kind::ocr, "ocr engine", "recognition stopped"};

}  // namespace

// The model id and the base64 picture are checked before an engine is touched, so bad input costs
// no model load.
Result<std::string> run_ocr_recognition(const shell::AppHandle& app, local_ai::LocalAiState& text, LocalOcrState& state,
                                        const RecognizeRequest& request) {
    auto id = models::validate_ocr_model_id(request.model);
    if (!id) return fail(std::move(id.error()));
    auto picture = decode_base64(request.image);
    if (!picture) return fail("decode base64 image: " + picture.error());
    const std::string_view task = task_of(request);
    auto folder = ocr_model_dir(app, *id);
    if (!folder) return fail(std::move(folder.error()));
    // Tested ahead of the transformer path, so a folder that holds both sets of files runs on the
    // llama engine, and the transformer engine is not loaded for it.
    if (is_llama_ocr_model(*folder))
        return recognize_llama_ocr(text.text_engine, *id, *folder, *picture, task,
                                   token_budget(request.max_length, OcrEngineKind::llama));
    const std::uint32_t budget = token_budget(request.max_length, OcrEngineKind::transformer);
    const fs::path scratch = app.dirs().cache;
    // The callbacks borrow this function's locals by reference, so they are good for the length of
    // this call and must not be kept. The scratch folder goes to the loader, which writes its
    // temporary projector there.
    return models::with_engine<LocalOcrState, OcrEngine>(
        app, state, k_ocr_slot, *id, [&]() -> Result<fs::path> { return *folder; }, transformer_model_files(),
        [&](const fs::path& dir) { return load_ocr_engine(*id, dir, scratch); },
        [&](OcrEngine& engine) { return recognize_ocr_engine(engine, *picture, task, budget); });
}

// Nothing here records which engine ran last, so both are told to unload.
void unload_ocr_engine(local_ai::LocalAiState& local_ai, LocalOcrState& state) {
    models::unload_engine(state, k_ocr_slot);
    unload_llama_ocr(local_ai.text_engine);
}

Status delete_ocr_model_files(const shell::AppHandle& app, local_ai::LocalAiState& local_ai, LocalOcrState& state,
                              std::string_view model) {
    auto id = models::validate_ocr_model_id(model);
    if (!id) return fail(std::move(id.error()));
    // Both engines let go of the model before its folder is removed. The other order could leave a
    // loaded engine whose files are gone.
    models::drop_engine_for(state, k_ocr_slot, *id);
    unload_llama_ocr_model(local_ai.text_engine, *id);
    auto folder = ocr_model_dir(app, *id);
    if (!folder) return fail(std::move(folder.error()));
    return models::remove_model_folder(*folder);
}

}  // namespace quill::local_ocr

namespace quill::commands {

CommandResult local_ocr_recognize(CommandCall& call) {
    auto request = call.arg<local_ocr::RecognizeRequest>("request");
    if (!request) return fail(std::move(request.error()));
    try {
        auto text = local_ocr::run_ocr_recognition(call.app(), call.state<local_ai::LocalAiState>(),
                                                   call.state<local_ocr::LocalOcrState>(), *request);
        if (!text) return fail(std::move(text.error()));
        return json_reply(json::Json(std::move(*text)));
    } catch (const std::exception& e) {
        // The run itself broke (out of memory, say): the page gets a message, not the dispatcher's generic one.
        return fail(std::string("recognition stopped: ") + e.what());
    }
}

CommandResult local_ocr_unload(CommandCall& call) {
    local_ocr::unload_ocr_engine(call.state<local_ai::LocalAiState>(), call.state<local_ocr::LocalOcrState>());
    return null_reply();
}

CommandResult local_ocr_delete_model(CommandCall& call) {
    auto model = call.arg<std::string>("model");
    if (!model) return fail(std::move(model.error()));
    try {
        return reply_from(local_ocr::delete_ocr_model_files(call.app(), call.state<local_ai::LocalAiState>(),
                                                            call.state<local_ocr::LocalOcrState>(), *model));
    } catch (const std::exception& e) {
        return fail(std::string("delete failed: ") + e.what());
    }
}

CommandResult local_ocr_model_ready(CommandCall& call) {
    auto model = call.arg<std::string>("model");
    if (!model) return fail(std::move(model.error()));
    // An id that fails validation is an error here, while a valid id whose files are incomplete
    // gets a plain false.
    auto folder = local_ocr::ocr_model_dir(call.app(), *model);
    if (!folder) return fail(std::move(folder.error()));
    return json_reply(local_ocr::ocr_model_files_ready(*folder));
}

// Into local-models/ocr/<model id>/, over the text engine's download registry.
CommandResult local_ocr_download_file(CommandCall& call) {
    return models::run_engine_download_command(call, models::engine_kind::ocr,
                                               call.state<local_ai::LocalAiState>().downloads,
                                               models::model_store_access(call.app()));
}

}  // namespace quill::commands
