// The bodies of an engine kind's "model ready", "unload" and "delete model"
// commands over its model folder (models/model_store.hpp), the same for the
// speech-to-text, text-to-speech and picture engines.
//
// Thread-safe as the engine slot is (see models/engine_slot.hpp).
#pragma once

#include <exception>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "commands/command.hpp"
#include "core/result.hpp"
#include "models/engine_slot.hpp"
#include "models/model_folder.hpp"
#include "models/model_store.hpp"
#include "shell/app_handle.hpp"

namespace quill::models {

// Whether every one of `files` is in the folder of `id`, once the id passes
// its rule.
Result<bool> engine_model_ready(const shell::AppHandle& app, const ModelFolder& where, std::string_view id,
                                const std::vector<std::string>& files);

// Drops the engine when it was loaded for `id`, then removes the model's
// folder; an id that fails its rule touches neither.
template <class S>
Status delete_engine_model(const shell::AppHandle& app, S& state, const EngineSlotKind& kind,
                           const ModelFolder& where, std::string_view id) {
    auto valid = where.check_id(id);
    if (!valid) return fail(std::move(valid.error()));
    drop_engine_for(state, kind, id);
    auto folder = model_dir(app, where, id);
    if (!folder) return fail(std::move(folder.error()));
    return remove_model_folder(*folder);
}

// The unload command: null, whatever became of the job.
template <class S>
commands::CommandResult unload_engine_command(commands::CommandCall& call, const EngineSlotKind& kind) {
    try {
        unload_engine(call.state<S>(), kind);
    } catch (const std::exception&) {
        // The reply is null whatever became of the job.
    }
    return commands::null_reply();
}

// The delete command over the argument "model".
template <class S>
commands::CommandResult delete_model_command(commands::CommandCall& call, const EngineSlotKind& kind,
                                             const ModelFolder& where) {
    auto model = call.arg<std::string>("model");
    if (!model) return fail(std::move(model.error()));
    try {
        return commands::reply_from(delete_engine_model(call.app(), call.state<S>(), kind, where, *model));
    } catch (const std::exception& e) {
        return fail(std::string("delete failed: ") + e.what());
    }
}

}  // namespace quill::models
