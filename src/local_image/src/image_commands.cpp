/*
 * Connects the app's image commands to the engine that makes pictures. The command functions read
 * their arguments, call the image functions above them and turn the result into a reply. Those
 * functions validate the model id, resolve its folder and work on the engine kept in the shared
 * LocalImageState. Generating, unloading and deleting all name the same slot, k_slot, so they act
 * on the same engine.
 */
#include "local_image/image_commands.hpp"

#include <exception>

#include "local_ai/model_store.hpp"
#include "local_ai/residency.hpp"
#include "ml/model_folder.hpp"

namespace quill::image {
namespace {

namespace fs = std::filesystem;

const ml::EngineSlotKind k_slot{engine_kind::image, "image engine"};

}  // namespace

Result<fs::path> image_model_dir(const shell::AppHandle& app, std::string_view id) {
    auto root = local_models_dir(app, "image");
    if (!root) return fail(std::move(root.error()));
    // The id becomes a path component as it stands, so callers here run validate_image_model_id
    // first.
    return *root / std::string(id);
}

Result<std::vector<std::uint8_t>> run_image_generation(const shell::AppHandle& app, LocalImageState& state,
                                                       const GenerateImageRequest& request) {
    auto id = validate_image_model_id(request.model);
    if (!id) return fail(std::move(id.error()));
    const unsigned steps = image_steps(*id, request.steps);
    // A request without a seed gets the fixed value 0, not a random one.
    const std::uint64_t seed = request.seed.value_or(0);
    // The callbacks leave the locating, loading and use of the engine to with_engine. They capture
    // locals by reference, so they must not be kept after this call returns.
    return ml::with_engine<LocalImageState, ImageEngine>(
        app, state, k_slot, *id, [&] { return image_model_dir(app, *id); }, image_family(*id).files,
        [&](const fs::path& folder) { return load_image_engine(folder, *id); },
        [&](ImageEngine& engine) { return generate_picture(engine, request.prompt, steps, seed); });
}

Result<bool> image_model_ready(const shell::AppHandle& app, std::string_view id) {
    auto valid = validate_image_model_id(id);
    if (!valid) return fail(std::move(valid.error()));
    auto folder = image_model_dir(app, id);
    if (!folder) return fail(std::move(folder.error()));
    return ml::model_files_present(*folder, image_family(id).files);
}

void unload_image_engine(LocalImageState& state) { ml::unload_engine(state, k_slot); }

Status delete_image_model_files(const shell::AppHandle& app, LocalImageState& state, std::string_view id) {
    auto valid = validate_image_model_id(id);
    if (!valid) return fail(std::move(valid.error()));
    // The engine is dropped before its folder is removed, because a loaded ImageEngine holds
    // weight files opened from that folder. The id is validated before either step, so a bad one
    // leaves the engine alone.
    ml::drop_engine_for(state, k_slot, id);
    auto folder = image_model_dir(app, id);
    if (!folder) return fail(std::move(folder.error()));
    return ml::remove_model_folder(*folder);
}

}  // namespace quill::image

namespace quill::commands {

CommandResult local_image_generate(CommandCall& call) {
    auto request = call.arg<image::GenerateImageRequest>("request");
    if (!request) return fail(std::move(request.error()));
    // Failures arrive in two ways, as error results and as exceptions such as those thrown by the
    // weight lookup; both end up as a failed command.
    try {
        auto png = image::run_image_generation(call.app(), call.state<LocalImageState>(), *request);
        if (!png) return fail(std::move(png.error()));
        return bytes_reply(Bytes(png->begin(), png->end()));
    } catch (const std::exception& e) {
        return fail(std::string("image generation stopped: ") + e.what());
    }
}

CommandResult local_image_model_ready(CommandCall& call) {
    auto model = call.arg<std::string>("model");
    if (!model) return fail(std::move(model.error()));
    auto ready = image::image_model_ready(call.app(), *model);
    if (!ready) return fail(std::move(ready.error()));
    return json_reply(Json(*ready));
}

CommandResult local_image_unload(CommandCall& call) {
    try {
        image::unload_image_engine(call.state<LocalImageState>());
    } catch (const std::exception&) {
        // The reply is null whatever became of the job.
    }
    return null_reply();
}

CommandResult local_image_delete_model(CommandCall& call) {
    auto model = call.arg<std::string>("model");
    if (!model) return fail(std::move(model.error()));
    try {
        return reply_from(image::delete_image_model_files(call.app(), call.state<LocalImageState>(), *model));
    } catch (const std::exception& e) {
        return fail(std::string("delete failed: ") + e.what());
    }
}

}  // namespace quill::commands
