/*
 * Serves the image commands: each unpacks its arguments, calls the shared models code and turns
 * the outcome into a reply. run_image_generation checks the model id, settles steps and seed, then
 * gives with_engine the callbacks that locate the folder, load the engine and make the picture.
 * Generation, unloading and deletion pass the same slot and state type, so they must stay in
 * agreement about which engine they mean.
 */
#include "local_image/image_commands.hpp"

#include <exception>

#include "local_ai/local_ai_state.hpp"
#include "models/download_commands.hpp"
#include "models/model_download.hpp"
#include "models/model_store.hpp"
#include "models/residency.hpp"
#include "models/engine_models.hpp"

namespace quill::local_image {
namespace {

namespace fs = std::filesystem;

const models::EngineSlotKind k_slot{models::engine_kind::image, "image engine", "image generation stopped"};
const models::ModelFolder k_models{"image", &models::validate_image_model_id};

}  // namespace

Result<std::vector<std::uint8_t>> run_image_generation(const shell::AppHandle& app, LocalImageState& state,
                                                       const GenerateImageRequest& request) {
    // The checked id, not the request's raw string, selects the steps, the folder and the family's
    // files below.
    auto id = models::validate_image_model_id(request.model);
    if (!id) return fail(std::move(id.error()));
    const unsigned steps = image_steps(*id, request.steps);
    // A request without a seed gets 0, so repeating it starts from the same noise instead of a new
    // picture.
    const std::uint64_t seed = request.seed.value_or(0);
    // The callbacks capture locals of this function by reference, so they must not be kept or run
    // after with_engine returns.
    return models::with_engine<LocalImageState, ImageEngine>(
        app, state, k_slot, *id, [&] { return models::model_dir(app, k_models, *id); }, image_family(*id).files,
        [&](const fs::path& folder) { return load_image_engine(folder, *id); },
        [&](ImageEngine& engine) { return generate_picture(engine, request.prompt, steps, seed); });
}

}  // namespace quill::local_image

namespace quill::commands {

CommandResult local_image_generate(CommandCall& call) {
    auto request = call.arg<local_image::GenerateImageRequest>("request");
    if (!request) return fail(std::move(request.error()));
    // Failures carried by a Result are returned as they are; the catch is for thrown ones, such as
    // std::bad_alloc, so that they too end as a failed reply.
    try {
        auto png = local_image::run_image_generation(call.app(), call.state<local_image::LocalImageState>(), *request);
        if (!png) return fail(std::move(png.error()));
        return bytes_reply(Bytes(png->begin(), png->end()));
    } catch (const std::exception& e) {
        return fail(std::string("image generation stopped: ") + e.what());
    }
}

CommandResult local_image_model_ready(CommandCall& call) {
    auto model = call.arg<std::string>("model");
    // image_family below receives this string before any check made here, so it has to return a
    // family for arbitrary text.
    if (!model) return fail(std::move(model.error()));
    // The family's files of an id that fails its rule are never looked at.
    return reply_from(
        models::engine_model_ready(call.app(), local_image::k_models, *model, local_image::image_family(*model).files));
}

CommandResult local_image_unload(CommandCall& call) {
    return models::unload_engine_command<local_image::LocalImageState>(call, local_image::k_slot);
}

CommandResult local_image_delete_model(CommandCall& call) {
    return models::delete_model_command<local_image::LocalImageState>(call, local_image::k_slot, local_image::k_models);
}

// Into local-models/image/<model id>/, over the text engine's download registry.
CommandResult local_image_download_file(CommandCall& call) {
    return models::run_engine_download_command(call, models::engine_kind::image,
                                               call.state<local_ai::LocalAiState>().downloads,
                                               models::model_store_access(call.app()));
}

}  // namespace quill::commands
