/*
 * Answers the commands that split a downloaded model into a model file and a head file, report
 * whether both are there, and score a record with the pair. Each command reads its arguments,
 * finds the models root and returns the first error it meets. Preparing and deciding share the
 * text engine in LocalAiState, so a split also has to unload the model it replaces.
 */
#include "local_ai/decision/decision_commands.hpp"

#include <filesystem>

#include "local_ai/decision/decision_prompt.hpp"
#include "local_ai/decision/gguf_split.hpp"
#include "local_ai/decision/scoring.hpp"
#include "local_ai/local_ai_state.hpp"
#include "models/model_store.hpp"

namespace quill::commands {
namespace {

namespace fs = std::filesystem;

// Names equal as paths inside one folder, component by component, so a
// doubled or trailing separator makes no difference.
bool same_name(std::string_view a, std::string_view b) {
    return fs::path(a).lexically_normal() == fs::path(b).lexically_normal();
}

}  // namespace

// Both names are checked before they are joined to the root, and the engine is reached only when
// both files exist.
CommandResult local_ai_decide(CommandCall& call) {
    auto request = call.arg<local_ai::decision::DecideRequest>("request");
    if (!request) return fail(std::move(request.error()));
    auto model = models::validate_model_file_name(request->model_file);
    if (!model) return fail(std::move(model.error()));
    auto head = models::validate_model_file_name(request->head_file);
    if (!head) return fail(std::move(head.error()));
    auto root = models::local_models_root(call.app());
    if (!root) return fail(std::move(root.error()));
    const fs::path model_path = *root / *model, head_path = *root / *head;
    std::error_code ec;
    // With an error code passed in, exists() does not throw; a file that cannot be examined counts
    // as missing.
    if (!fs::exists(model_path, ec) || !fs::exists(head_path, ec)) return fail("Tirn is not downloaded");
    auto result = local_ai::decision::run_decision(head_path, *model, model_path, request->record,
                                         call.state<local_ai::LocalAiState>().text_engine);
    if (!result) return fail(std::move(result.error()));
    return json_reply(local_ai::decision::encode_decide_result(*result));
}

// The order matters: names are checked and compared before the split writes anything, and the
// engine is unloaded only after the split succeeds. A failed split therefore leaves a loaded model
// in place.
CommandResult local_ai_tirn_prepare(CommandCall& call) {
    auto source = call.arg<std::string>("sourceFile");
    if (!source) return fail(std::move(source.error()));
    auto model = call.arg<std::string>("modelFile");
    if (!model) return fail(std::move(model.error()));
    auto head = call.arg<std::string>("headFile");
    if (!head) return fail(std::move(head.error()));
    for (const std::string* name : {&*source, &*model, &*head})
        if (auto valid = models::validate_model_file_name(*name); !valid) return fail(std::move(valid.error()));
    // The comparison works on the names alone, so it also holds for outputs that do not exist yet:
    // "a//b.gguf" equals "a/b.gguf".
    if (same_name(*model, *source) || same_name(*head, *source))
        return fail("the split must not overwrite the download");
    // One temporary for both outputs would leave the model under the head's
    // name: refused before any file is touched.
    if (same_name(*model, *head)) return fail("the model and the head need different names");
    auto root = models::local_models_root(call.app());
    if (!root) return fail(std::move(root.error()));
    local_ai::LocalAiState& state = call.state<local_ai::LocalAiState>();
    if (auto split = local_ai::decision::split_decision_gguf(*root, *source, *model, *head, state.downloads); !split)
        return fail(std::move(split.error()));
    // A loaded model of the replaced file keeps its old weights; scoring
    // must pair the new head with the new weights.
    (void)state.text_engine.unload_if([&](const std::string& loaded) { return same_name(loaded, *model); });
    return null_reply();
}

// A missing file is a normal answer here: the reply is false unless both files are present, and
// errors are left for bad arguments or a missing root.
CommandResult local_ai_tirn_ready(CommandCall& call) {
    auto model = call.arg<std::string>("modelFile");
    if (!model) return fail(std::move(model.error()));
    auto head = call.arg<std::string>("headFile");
    if (!head) return fail(std::move(head.error()));
    auto root = models::local_models_root(call.app());
    if (!root) return fail(std::move(root.error()));
    return json_reply(models::model_file_present(*root, *model) && models::model_file_present(*root, *head));
}

}  // namespace quill::commands
