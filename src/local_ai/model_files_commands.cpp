// The page's commands that bring model files in and manage them: downloads
// of text models, the import dialog, inspect and import, and the
// custom models' files.
#include <filesystem>
#include <system_error>

#include "core/private_files.hpp"
#include "local_ai/custom_files.hpp"
#include "models/download_commands.hpp"
#include "local_ai/import/import_plan.hpp"
#include "local_ai/import/import_run.hpp"
#include "local_ai/import/import_source.hpp"
#include "local_ai/local_ai_commands.hpp"
#include "local_ai/local_ai_state.hpp"
#include "models/model_store.hpp"
#include "job_process/utf8_stream.hpp"

namespace quill::commands {
namespace {

namespace fs = std::filesystem;

// One file of a custom model as the page asks for it: id selects the model's folder and path is
// the place inside it. sha256 and token may be absent and are handed on as they are.
struct CustomFileDownload {
    std::string id, path, url;
    std::optional<std::string> sha256, token;
    static constexpr std::string_view json_name = "CustomFileDownload";
    static constexpr auto json_fields = std::make_tuple(
        json::field("id", &CustomFileDownload::id), json::field("path", &CustomFileDownload::path),
        json::field("url", &CustomFileDownload::url), json::field("sha256", &CustomFileDownload::sha256),
        json::field("token", &CustomFileDownload::token));
};

// An existing folder is no error, so callers can ask for it each time. Missing parents are created
// too.
Result<fs::path> make_folder(const fs::path& folder) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return fail("create model folder: " + io_error_text(ec));
    return folder;
}

}  // namespace

// ----- downloads -------------------------------------------------------------

CommandResult local_ai_download_model(CommandCall& call) {
    // Text model downloads, custom file downloads and imports share this one registry in the
    // state, which is how an import can find that a file is already being fetched.
    return models::run_download_model_command(call, call.state<local_ai::LocalAiState>().downloads,
                                                models::model_store_access(call.app()));
}

CommandResult local_ai_cancel_download(CommandCall& call) {
    return models::run_cancel_download_command(call, call.state<local_ai::LocalAiState>().downloads);
}

// ----- import ----------------------------------------------------------------

CommandResult local_ai_pick_import_source(CommandCall& call) {
    auto kind = call.arg<std::string>("kind");
    if (!kind) return fail(std::move(kind.error()));
    auto extensions = call.arg<std::optional<std::vector<std::string>>>("extensions");
    if (!extensions) return fail(std::move(extensions.error()));
    shell::OpenDialogOptions options;
    // Any kind other than "folder" opens a file dialog.
    options.directory = *kind == "folder";
    // The filter applies to files alone, and an absent or empty list adds none, which leaves the
    // dialog unfiltered.
    if (!options.directory && *extensions && !(*extensions)->empty())
        options.filters.push_back({"Model", std::move(**extensions)});
    auto picked = call.app().dialogs().pick(options);
    // A dismissed dialog is a normal outcome: the page gets null, and the source recorded earlier
    // stays as it was.
    if (!picked || picked->empty()) return null_reply();
    const fs::path& chosen = picked->front();
    auto& import_source = call.state<local_ai::LocalAiState>().import_source;
    // Recorded before the page learns the path. Inspect and import get the path back from the page
    // and check it against this same state, so an unrecorded choice could not be used there.
    if (auto recorded = local_ai::record_import_source(import_source, chosen); !recorded)
        return fail(std::move(recorded.error()));
    return json_reply(decode_utf8_lossy(chosen.native()));
}

CommandResult local_ai_inspect_import(CommandCall& call) {
    auto path = call.arg<std::string>("path");
    if (!path) return fail(std::move(path.error()));
    auto all = call.arg<std::optional<bool>>("all");
    if (!all) return fail(std::move(all.error()));
    auto& import_source = call.state<local_ai::LocalAiState>().import_source;
    // The path comes from the page, so it is checked against the recorded choice before anything
    // on disk is listed.
    if (auto checked = local_ai::check_import_source(import_source, *path); !checked)
        return fail(std::move(checked.error()));
    // An absent "all" counts as false.
    return reply_from(local_ai::list_import_source(*path, all->value_or(false)));
}

CommandResult local_ai_import_model(CommandCall& call) {
    auto request = call.arg<local_ai::ImportRequest>("request");
    if (!request) return fail(std::move(request.error()));
    auto channel = call.channel("onEvent");
    if (!channel) return fail(std::move(channel.error()));
    local_ai::LocalAiState& state = call.state<local_ai::LocalAiState>();

    // Checked again here, because import can be called without inspect and the request carries its
    // own source path.
    if (auto checked = local_ai::check_import_source(state.import_source, request->source); !checked)
        return fail(std::move(checked.error()));
    // The runtime picks the target folder: text models go to the models root itself, the others to
    // a subfolder such as "stt".
    auto root = models::local_models_dir(call.app(), models::runtime_folder(request->runtime));
    if (!root) return fail(std::move(root.error()));
    auto plan = local_ai::plan_import(*root, *request);
    if (!plan) return fail(std::move(plan.error()));

    // The keys cover the import as a whole and the files it plans to write, so neither a second
    // import of the same id nor a download of one of those files can run beside it.
    auto claimed = state.downloads.try_begin_all(local_ai::import_registry_keys("import:" + request->id, *plan));
    if (!claimed) return fail(std::move(claimed.error()));
    if (!claimed->lease) {
        // busy is the position of the key that was taken. Position 0 is read as the import's own
        // key, a later one as one of its files.
        if (claimed->busy == 0) return fail("this model is already being imported");
        return fail("this file is already being imported or downloaded");
    }
    // The lease must last through run_import, which watches its flag for a cancel. It is then
    // moved into a short-lived local, so the claim ends before the error event and the reply go
    // out and a prompt retry does not meet it.
    models::DownloadLease lease = std::move(*claimed->lease);

    shell::ChannelPtr events = *channel;
    const auto progress = [events](std::uint64_t got, std::uint64_t total) {
        // A failed send is ignored: a page that stopped listening does not stop the import.
        if (events) (void)events->send(models::to_json(models::DlProgress{got, total}));
    };
    auto imported = local_ai::run_import(*plan, request->mode, *lease.flag(), progress);
    { auto released = std::move(lease); }
    // A cancel sends no error event, since the page asked for it, but the command's reply still
    // carries "cancelled".
    if (!imported && imported.error() != "cancelled" && events)
        (void)events->send(models::to_json(models::DlError{imported.error()}));
    return reply_from(std::move(imported));
}

// ----- custom models ---------------------------------------------------------

CommandResult local_ai_custom_download(CommandCall& call) {
    auto request = call.arg<CustomFileDownload>("request");
    if (!request) return fail(std::move(request.error()));
    auto channel = call.channel("onEvent");
    if (!channel) return fail(std::move(channel.error()));
    auto folder = local_ai::custom_model_folder(call.app(), request->id);
    if (!folder) return fail(std::move(folder.error()));
    // The path is resolved against the model's folder before any folder is made, so a refused path
    // leaves nothing on disk.
    auto target = local_ai::custom_file_path(*folder, request->path);
    if (!target) return fail(std::move(target.error()));
    // The path may contain folders of its own, and the download needs its target's parent to
    // exist.
    if (auto parent = make_folder(target->parent_path()); !parent) return fail(std::move(parent.error()));

    // Starts from the default options, so settings not named here keep the values that other
    // downloads use.
    models::DownloadRequest download = models::default_download_options();
    download.url = request->url;
    download.file = request->path;
    download.sha256 = request->sha256;
    download.custom = true;
    download.token = request->token;
    auto end = models::download_with_registry(call.state<local_ai::LocalAiState>().downloads, request->path, download,
                                                *target, *channel);
    if (!end) return fail(std::move(end.error()));
    std::error_code ec;
    // The download also ends without an error when it is cancelled, so the presence of the target
    // file picks the reply.
    return json_reply(fs::exists(*target, ec) ? "done" : "cancelled");
}

CommandResult local_ai_custom_cancel(CommandCall& call) {
    auto id = call.arg<std::string>("id");
    if (!id) return fail(std::move(id.error()));
    // The folder's key with a slash after it is the prefix for the cancel, so it reaches the files
    // of this model at once. The slash keeps "custom-ab" from also cancelling "custom-abc".
    auto folder = local_ai::custom_model_folder(call.app(), *id);
    if (!folder) return fail(std::move(folder.error()));
    (void)call.state<local_ai::LocalAiState>().downloads.cancel_prefix(models::path_key(*folder) + "/");
    return null_reply();
}

// The reply runs parallel to "paths": a size where a regular file exists and null elsewhere, so
// [present, missing] gives [123, null]. A path that is refused fails the whole call instead of
// giving null, which would read as not downloaded.
CommandResult local_ai_custom_status(CommandCall& call) {
    auto id = call.arg<std::string>("id");
    if (!id) return fail(std::move(id.error()));
    auto paths = call.arg<std::vector<std::string>>("paths");
    if (!paths) return fail(std::move(paths.error()));
    auto folder = local_ai::custom_model_folder(call.app(), *id);
    if (!folder) return fail(std::move(folder.error()));
    Json sizes = Json::array();
    for (const std::string& path : *paths) {
        auto file = local_ai::custom_file_path(*folder, path);
        if (!file) return fail(std::move(file.error()));
        std::error_code ec;
        // status follows links, so a link to a regular file reports the size of its target.
        const auto status = fs::status(*file, ec);
        if (!ec && fs::is_regular_file(status)) {
            const auto size = fs::file_size(*file, ec);
            if (!ec) {
                sizes.push_back(static_cast<std::uint64_t>(size));
                continue;
            }
        }
        // Reached for a missing file, a folder, or a size that could not be read; the push keeps
        // the positions aligned.
        sizes.push_back(nullptr);
    }
    return json_reply(std::move(sizes));
}

CommandResult local_ai_custom_folder(CommandCall& call) {
    auto id = call.arg<std::string>("id");
    if (!id) return fail(std::move(id.error()));
    auto folder = local_ai::custom_model_folder(call.app(), *id);
    if (!folder) return fail(std::move(folder.error()));
    // Created on demand, so the page receives a folder that exists even before the first download.
    if (auto made = make_folder(*folder); !made) return fail(std::move(made.error()));
    return json_reply(decode_utf8_lossy(folder->native()));
}

CommandResult local_ai_remove_custom_model(CommandCall& call) {
    auto runtime = call.arg<models::ModelRuntime>("runtime");
    if (!runtime) return fail(std::move(runtime.error()));
    auto id = call.arg<std::string>("id");
    if (!id) return fail(std::move(id.error()));
    return reply_from(local_ai::remove_custom_model(call.app(), *runtime, *id));
}

}  // namespace quill::commands
