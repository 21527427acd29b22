/*
 * Answers the page's requests about text generation, installed model files, memory limits and
 * hardware. The handlers decode their arguments, turn a file name into a checked path under the
 * models folder, and pass the work to the text engine in LocalAiState or to the model store.
 * Generation replies with an id at once while its events travel over the channel, and that id is
 * what a later cancel names. Unloading and deleting also go through the engine, because a loaded
 * model has to be let go before its file or its residency entry is dropped.
 */
#include "local_ai/local_ai_commands.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "core/log.hpp"
#include "job_process/utf8_stream.hpp"
#include "local_ai/generation_channel.hpp"
#include "local_ai/hardware.hpp"
#include "local_ai/local_ai_state.hpp"
#include "models/model_store.hpp"
#include "models/residency.hpp"
#include "local_ai/text_engine.hpp"

namespace quill::commands {
namespace {

namespace fs = std::filesystem;

struct LocalAiStatus {
    std::optional<std::string> loaded_model;
    bool busy = false;
    // local_ai_status leaves this at its default, so the page is told "cpu" whatever the engine
    // reports.
    std::string backend = "cpu";
    std::vector<models::ResidentInfo> resident;
    static constexpr std::string_view json_name = "LocalAiStatus";
    static constexpr auto json_fields = std::make_tuple(
        json::field("loadedModel", &LocalAiStatus::loaded_model), json::field("busy", &LocalAiStatus::busy),
        json::field("backend", &LocalAiStatus::backend), json::field("resident", &LocalAiStatus::resident));
};

struct InstalledModel {
    std::string file;
    std::uint64_t size_bytes = 0;
    static constexpr std::string_view json_name = "InstalledModel";
    static constexpr auto json_fields = std::make_tuple(json::field("file", &InstalledModel::file),
                                                        json::field("sizeBytes", &InstalledModel::size_bytes));
};


// The path of an installed model file of the text engine, or why not.
Result<fs::path> installed_model_path(CommandCall& call, std::string_view file) {
    // The name is validated before it is joined to the root, so the path built below stays
    // directly inside the models folder.
    auto name = models::validate_model_file_name(file);
    if (!name) return fail(std::move(name.error()));
    auto root = models::local_models_root(call.app());
    if (!root) return fail(std::move(root.error()));
    fs::path path = *root / *name;
    std::error_code ec;
    // exists follows links, so a link whose target is gone counts as not installed.
    if (!fs::exists(path, ec)) return fail("model file not installed: " + path_text(path));
    return path;
}

// A ".gguf" name that is a decision model's base file: "tirn-<stem>..." with
// "tirn-<stem>-head.safetensors" beside it.
bool decision_model_base(const fs::path& root, std::string_view name) {
    if (!name.starts_with("tirn-")) return false;
    std::string_view rest = name.substr(5);
    // The stem ends at the next hyphen: "tirn-abc-q4.gguf" gives "abc", and the file looked for is
    // "tirn-abc-head.safetensors".
    const std::string stem(rest.substr(0, rest.find('-')));
    std::error_code ec;
    return fs::is_regular_file(root / ("tirn-" + stem + "-head.safetensors"), ec);
}

}  // namespace

CommandResult local_ai_generate(CommandCall& call) {
    auto request = call.arg<local_ai::GenerateRequest>("request");
    if (!request) return fail(std::move(request.error()));
    auto channel = call.channel("onEvent");
    if (!channel) return fail(std::move(channel.error()));
    auto path = installed_model_path(call, request->model_file);
    if (!path) return fail(std::move(path.error()));
    // The path was resolved from request->model_file above, because the request is moved away
    // here. The engine receives the bare file name beside the full path; the name is what
    // identifies the model when a pool or an unload compares it.
    auto id = call.state<local_ai::LocalAiState>().text_engine.start(
        local_ai::TextGeneration{path->filename().string(), *path, std::move(*request)},
        local_ai::channel_sink(*channel));
    if (!id) return fail(std::move(id.error()));
    return json_reply(*id);
}

CommandResult local_ai_cancel_generate(CommandCall& call) {
    auto id = call.arg<std::uint32_t>("genId");
    if (!id) return fail(std::move(id.error()));
    call.state<local_ai::LocalAiState>().text_engine.cancel(*id);
    return null_reply();
}

CommandResult local_ai_status(CommandCall& call) {
    const local_ai::TextEngineStatus engine = call.state<local_ai::LocalAiState>().text_engine.status();
    LocalAiStatus status;
    status.loaded_model = engine.loaded_model;
    status.busy = engine.busy;
    status.resident = models::residency_registry().snapshot();
    // Sorted by slot, so the page gets the same order each time whatever order the snapshot has.
    std::sort(status.resident.begin(), status.resident.end(),
              [](const models::ResidentInfo& a, const models::ResidentInfo& b) { return a.slot < b.slot; });
    return json_reply(json::encode(status));
}

CommandResult local_ai_set_memory_limits(CommandCall& call) {
    auto enforced = call.arg<bool>("enforced");
    if (!enforced) return fail(std::move(enforced.error()));
    // The page says whether limits are enforced while the store keeps whether they are off, hence
    // the negation: true from the page stores false.
    models::set_memory_limits_off(!*enforced);
    log::info("quill_mark_lib::local_ai::residency", "local-ai: memory limits {}",
              *enforced ? "enforced" : "off (use anyway)");
    return null_reply();
}

CommandResult local_ai_list_models(CommandCall& call) {
    auto root = models::local_models_root(call.app());
    if (!root) return fail(std::move(root.error()));
    std::error_code ec;
    fs::directory_iterator it(*root, ec);
    // A folder that cannot be opened fails the command, whereas a folder without models gives an
    // empty list.
    if (ec) return fail("read models dir: " + ec.message());
    std::vector<InstalledModel> models;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const std::string name = decode_utf8_lossy(it->path().filename().native());
        if (!name.ends_with(".gguf")) continue;
        // Such a file belongs to a decision model and is not offered as a text model, although it
        // ends in ".gguf".
        if (decision_model_base(*root, name)) continue;
        std::error_code size_ec;
        const auto size = fs::file_size(it->path(), size_ec);  // follows links
        // An entry whose size cannot be read, such as a link to a missing file, is left out and
        // the listing goes on.
        if (size_ec) continue;
        models.push_back({name, size});
    }
    std::sort(models.begin(), models.end(), [](const auto& a, const auto& b) { return a.file < b.file; });
    return json_reply(json::encode(models));
}

CommandResult local_ai_model_info(CommandCall& call) {
    auto file = call.arg<std::string>("file");
    if (!file) return fail(std::move(file.error()));
    auto installed = installed_model_path(call, *file);
    if (!installed) return fail(std::move(installed.error()));
    const fs::path& path = *installed;
    const auto facts = local_ai::read_gguf_facts(path);
    if (!facts) return fail("could not read GGUF header: " + path_text(path));
    // The plan is made for a context between 512 and 8192 tokens: a model trained on 131072 is
    // estimated at 8192, one trained on 2048 at 2048.
    const std::uint32_t ctx = std::clamp<std::uint32_t>(facts->n_ctx_train, 512, 8192);
    auto plan = local_ai::plan_model_load(path, local_ai::kv_estimate(*facts, ctx));
    if (!plan) return fail(std::move(plan.error()));
    json::Json info = json::Json::object();
    info["file"] = path.filename().string();
    const json::Json facts_json = json::encode(*facts);
    // The facts are laid flat beside "file" rather than nested. "plan" is written after them, so a
    // fact with that key could not replace it.
    for (auto it = facts_json.begin(); it != facts_json.end(); ++it) info[it.key()] = *it;
    info["plan"] = json::encode(*plan);
    return json_reply(std::move(info));
}

// The predicate accepts whatever name is loaded, so this unloads any model, unlike the delete
// command, which matches one name.
CommandResult local_ai_unload(CommandCall& call) {
    (void)call.state<local_ai::LocalAiState>().text_engine.unload_if([](const std::string&) { return true; });
    models::forget_resident(models::engine_kind::text);  // also when the engine was empty or poisoned
    return null_reply();
}

// The order matters: the name is checked, the engine drops the model if it is the one loaded, and
// then the file goes. A different loaded model stays loaded.
CommandResult local_ai_delete_model(CommandCall& call) {
    auto file = call.arg<std::string>("file");
    if (!file) return fail(std::move(file.error()));
    auto name = models::validate_model_file_name(*file);
    if (!name) return fail(std::move(name.error()));
    (void)call.state<local_ai::LocalAiState>().text_engine.unload_if(
        [&](const std::string& loaded) { return loaded == *name; });
    auto root = models::local_models_root(call.app());
    if (!root) return fail(std::move(root.error()));
    const fs::path path = *root / *name;
    std::error_code ec;
    // symlink_status looks at the link itself, so a link whose target is gone is still found and
    // removed. A missing file is no error, and deleting twice succeeds.
    if (fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec) {
        // remove returns false with no error when the file vanished in between, so ec decides
        // whether this is a failure.
        if (!fs::remove(path, ec) && ec) return fail("delete failed: " + ec.message());
    }
    // Leftovers of an unfinished download: the partial file and its validator.
    const fs::path part = *root / (*name + ".part");
    // Errors are ignored here, since these leftovers are usually absent and the model itself is
    // already gone.
    fs::remove(part, ec);
    fs::remove(*root / (*name + ".part.validator"), ec);
    return null_reply();
}

CommandResult local_ai_hardware(CommandCall&) { return json_reply(json::encode(local_ai::hardware_info())); }

}  // namespace quill::commands
