/*
 * Checks, deletes and downloads the files of media models and word lists. Paths are built from a
 * checked model id and checked file names, or from the built-in word list table. Deleting takes
 * the engine lock without waiting, so it is refused while a generation runs; looking up and
 * downloading don't take it. Downloads are described here and carried out by
 * models::download_model_file, with the caller's registry and channel.
 */
#include "local_media/media_model_files.hpp"

#include <filesystem>
#include <system_error>

#include "core/private_files.hpp"
#include "core/remove_tree.hpp"
#include "models/download_settings.hpp"
#include "models/model_download.hpp"
#include "models/url_policy.hpp"
#include "models/model_store.hpp"
#include "local_media/media_models.hpp"

namespace quill::local_media {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view k_busy = "a generation is running; stop it first";

// Looks at the entry itself and not at a link's target, so a dangling symbolic link still counts
// as present and gets deleted.
bool exists_no_follow(const fs::path& path) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(path, ec));
}

}  // namespace

Result<bool> local_media_model_ready(const shell::AppHandle& app, std::string_view model,
                                     const std::vector<std::string>& files) {
    auto dir = media_model_dir(app, model);
    if (!dir) return fail(std::move(dir.error()));
    for (const auto& name : files) {
        // The name is checked before it is joined to the folder. The loop stops at the first
        // missing file, so a bad name further down the list is not reported then.
        if (auto valid = models::validate_model_file_name(name); !valid) return fail(std::move(valid.error()));
        if (!is_regular_file_at(*dir / name)) return false;
    }
    // An empty list gives false: with nothing asked for, the model is not called ready.
    return !files.empty();
}

Status local_media_delete_model(const shell::AppHandle& app, LocalMediaState& state, std::string_view model) {
    // Tries the lock and gives up at once, because waiting could last as long as a whole
    // generation. The guard lives until the function returns, which keeps a new job from starting
    // on a half-deleted model.
    auto engine = state.engine.try_lock(/*accept_poison=*/false);
    if (!engine) return fail(std::string(k_busy));
    auto dir = media_model_dir(app, model);
    if (!dir) return fail(std::move(dir.error()));
    // A folder that is already gone counts as success, so deleting twice is harmless.
    if (!exists_no_follow(*dir)) return {};
    if (auto removed = remove_entry(*dir); !removed) return fail("delete failed: " + io_error_text(removed.error()));
    return {};
}

Status local_media_delete_files(const shell::AppHandle& app, LocalMediaState& state, std::string_view model,
                                const std::vector<std::string>& files) {
    auto engine = state.engine.try_lock(/*accept_poison=*/false);
    if (!engine) return fail(std::string(k_busy));
    auto dir = media_model_dir(app, model);
    if (!dir) return fail(std::move(dir.error()));
    // Names are checked one by one as the loop goes, not up front. With "a.bin" followed by a
    // refused name, "a.bin" is already deleted when the error returns. Files that don't exist are
    // skipped.
    for (const auto& name : files) {
        if (auto valid = models::validate_model_file_name(name); !valid) return fail(std::move(valid.error()));
        const fs::path path = *dir / name;
        if (!exists_no_follow(path)) continue;
        if (auto removed = remove_entry(path); !removed)
            return fail("delete failed: " + io_error_text(removed.error()));
    }
    std::error_code ec;
    // The model folder goes too once its last entry is gone. A link to a folder is left alone,
    // since the status is read without following it, and a failure here is ignored because the
    // requested files are already deleted.
    if (fs::is_directory(fs::symlink_status(*dir, ec)) && fs::is_empty(*dir, ec) && !ec) fs::remove(*dir, ec);
    return {};
}

Result<models::DownloadEnd> local_media_download_file(const shell::AppHandle& app,
                                                        models::DownloadRegistry& registry,
                                                        const MediaFileDownload& request,
                                                        const shell::ChannelPtr& on_event) {
    // Asked before the folder is made, so a refused download leaves no empty model folder behind.
    if (auto allowed = models::check_custom_host_permission(request.model, request.custom); !allowed)
        return fail(std::move(allowed.error()));
    auto dir = media_model_dir(app, request.model);
    if (!dir) return fail(std::move(dir.error()));
    std::error_code ec;
    fs::create_directories(*dir, ec);
    if (ec) return fail("create model dir: " + io_error_text(ec));
    models::DownloadRequest dl;
    dl.url = request.url;
    dl.file = request.file;
    dl.sha256 = request.sha256;
    dl.custom = request.custom;
    dl.token = request.token;
    return models::download_model_file(registry, models::model_store_access(app), *dir, dl, on_event);
}

Result<std::vector<WordList>> local_media_word_lists(const shell::AppHandle& app) {
    auto dir = word_lists_dir(app);
    if (!dir) return fail(std::move(dir.error()));
    std::vector<WordList> lists;
    // A list counts as present when a regular file has its name; neither size nor checksum is
    // compared here. The size reported is the table's, not the one on disk.
    for (const auto& row : word_list_table())
        lists.push_back({std::string(row.file), row.size_bytes, is_regular_file_at(*dir / row.file)});
    return lists;
}

// The version is part of the path, so clip_merges.txt ends up as /sd-word-lists/, the version,
// then the file name. Host and version come from settings and a constant, not from the caller.
std::string word_list_url(std::string_view file) {
    return "https://" + models::download_settings().site_host + "/sd-word-lists/" +
           std::string(k_word_lists_version) + "/" + std::string(file);
}

Result<models::DownloadEnd> local_media_download_word_list(const shell::AppHandle& app,
                                                             models::DownloadRegistry& registry,
                                                             std::string_view file,
                                                             const shell::ChannelPtr& on_event) {
    // Points into the static table, so it stays valid after the loop. It stays null for a name not
    // listed, which is refused before any folder is made.
    const WordListRow* row = nullptr;
    for (const auto& r : word_list_table())
        if (r.file == file) row = &r;
    if (!row) return fail("unknown word list: " + std::string(file));
    auto dir = word_lists_dir(app);
    if (!dir) return fail(std::move(dir.error()));
    std::error_code ec;
    fs::create_directories(*dir, ec);
    if (ec) return fail("create word list dir: " + io_error_text(ec));
    models::DownloadRequest dl;
    dl.url = word_list_url(row->file);
    dl.file = std::string(row->file);
    // The table's checksum goes along with the request, while custom and token keep their
    // defaults.
    dl.sha256 = std::string(row->sha256);
    return models::download_model_file(registry, models::model_store_access(app), *dir, dl, on_event);
}

}  // namespace quill::local_media
