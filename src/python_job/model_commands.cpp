/*
 * Reports on, downloads, cancels and deletes the files of one Python model, named by its id. Each
 * call resolves the id anew, so an unknown one fails before any file is touched. Download and
 * cancel meet in the shared registry, and delete goes through cancel before it removes the folder.
 */
#include "python_job/model_commands.hpp"

#include "core/private_files.hpp"
#include "core/remove_tree.hpp"
#include "core/utf8.hpp"
#include "job_process/utf8_stream.hpp"
#include "models/model_download.hpp"
#include "python_job/model_folder.hpp"

namespace quill::python_job {
namespace {

namespace fs = std::filesystem;

}  // namespace

Result<ModelInfo> python_model_info(const shell::AppHandle& app, std::string_view id) {
    auto manifest = load_python_model_manifest(id);
    if (!manifest) return fail(std::move(manifest.error()));
    auto folder = python_model_dir(app, id);
    if (!folder) return fail(std::move(folder.error()));
    ModelInfo info{manifest->id, manifest_available(*manifest), false, {}};
    bool all_present = true;
    for (const auto& file : manifest->files) {
        const bool present = python_model_file_present(*folder, file);
        all_present = all_present && present;
        info.files.push_back({file.path, file.bytes, present});
    }
    // With an empty file list all_present stays true, so availability must be tested too, or a
    // placeholder model would count as ready.
    info.ready = info.available && all_present;
    return info;
}

Result<bool> python_model_download(const shell::AppHandle& app, models::DownloadRegistry& registry,
                                   std::string_view id, std::optional<std::string> hub_token,
                                   const shell::ChannelPtr& on_event) {
    if (hub_token) {
        const std::string trimmed(trim_unicode_white_space(*hub_token));
        // A token of nothing but white space becomes no token at all.
        hub_token = trimmed.empty() ? std::nullopt : std::optional<std::string>(trimmed);
    }
    auto manifest = load_python_model_manifest(id);
    if (!manifest) return fail(std::move(manifest.error()));
    if (!manifest_available(*manifest)) return fail("not-available");
    auto folder = python_model_dir(app, id);
    if (!folder) return fail(std::move(folder.error()));
    for (const auto& file : manifest->files) {
        // Files already in place are skipped, so a call repeated after a stop goes on with the
        // ones still missing.
        if (python_model_file_present(*folder, file)) continue;
        const fs::path target = python_model_file_path(*folder, file);
        std::error_code ec;
        fs::create_directories(target.parent_path(), ec);
        if (ec) return fail("create model folder: " + io_error_text(ec));
        models::DownloadRequest request;
        request.url = python_model_file_url(*manifest, file);
        request.file = target.filename().string();
        request.sha256 = file.sha256;
        // The model's own repository is public; a token goes only to the
        // repositories some files are fetched from.
        if (file.from) request.token = hub_token;
        auto end = models::download_with_registry(registry, file.path, request, target, on_event);
        if (!end) return fail(std::move(end.error()));
        // No error but no file either: the download stopped short, so the rest are left and true
        // is returned. False means the loop got through the whole list.
        if (!fs::exists(target, ec)) return true;
    }
    return false;
}

// The slash added to the folder key limits the prefix to this folder: a key ending in "hi3d" then
// cannot match a sibling such as "hi3d-x".
Status cancel_python_model_downloads(const shell::AppHandle& app, models::DownloadRegistry& registry,
                                     std::string_view id) {
    auto folder = python_model_dir(app, id);
    if (!folder) return fail(std::move(folder.error()));
    (void)registry.cancel_prefix(models::path_key(*folder) + "/");
    return {};
}

Status python_model_delete(const shell::AppHandle& app, PythonJobState& state, models::DownloadRegistry& registry,
                           std::string_view id) {
    // Held until return, so the folder is not removed while a job holds the runner.
    auto lock = state.runner.try_lock(false);
    if (!lock) return fail("a job is running; stop it first");
    if (auto cancelled = cancel_python_model_downloads(app, registry, id); !cancelled) return cancelled;
    auto folder = python_model_dir(app, id);
    if (!folder) return fail(std::move(folder.error()));
    std::error_code ec;
    // symlink_status does not follow links, so a dangling link still counts as there and is
    // removed. A folder that is already gone is a success.
    if (!fs::exists(fs::symlink_status(*folder, ec))) return {};
    if (auto removed = remove_entry(*folder); !removed) return fail("delete failed: " + io_error_text(removed.error()));
    return {};
}

}  // namespace quill::python_job
