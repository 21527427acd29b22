/*
 * Downloads model files into the local store and reports the outcome on a channel. A download
 * first has its names, ids and URL checked, and is answered with done at once when the target
 * already exists. It then claims its key in the DownloadRegistry and passes the lease to
 * transfer_and_report, which runs the transfer and sends the last event. A failure before that
 * point is only returned, with no event. Engine files go through download_model_file to
 * download_with_registry, while text models claim their keys themselves.
 */
#include "models/model_download.hpp"

#include <system_error>

#include "core/private_files.hpp"
#include "job_process/utf8_stream.hpp"
#include "models/download_settings.hpp"
#include "models/download_transfer.hpp"
#include "models/model_store.hpp"
#include "models/url_policy.hpp"

namespace quill::models {

namespace {

namespace fs = std::filesystem;

// Links are followed, so a dangling link counts as nothing there, while a folder at the path
// counts as something.
bool something_at(const fs::path& path) {
    std::error_code ec;
    return fs::exists(path, ec);
}

// The suffix is appended to the name, not joined as a new path part: a/m.gguf gives a/m.gguf.part,
// in the same folder as the target.
fs::path partial_beside(const fs::path& target) {
    fs::path partial = target.parent_path() / decode_utf8_lossy(target.filename().native());
    partial += ".part";
    return partial;
}

// A null channel is skipped and a failed send is ignored, so reporting does not change the result
// of a download.
void send(const shell::ChannelPtr& channel, const DlEvent& event) {
    if (channel) (void)channel->send(to_json(event));
}

// Runs the registered transfer and sends its last event.
Result<DownloadEnd> transfer_and_report(DownloadLease lease, std::string_view name, const net::Url& url,
                                        const fs::path& partial, const fs::path& target,
                                        const DownloadRequest& request, const DownloadSettings& settings,
                                        const shell::ChannelPtr& on_event) {
    // The lease stays held through the whole call, which keeps a second transfer from claiming the
    // same key and writing to the same partial file.
    auto end = download_to_file(url, partial, target, request, lease.flag(), on_event, settings);
    { auto done_with = std::move(lease); }  // the entry goes before the last event
    if (!end) {
        send(on_event, DlError{end.error()});
        return end;
    }
    if (*end == DownloadEnd::done) send(on_event, DlDone{std::string(name)});
    else send(on_event, DlCancelled{std::string(name)});
    return end;
}

}  // namespace

ModelStoreAccess model_store_access(const shell::AppHandle& app) {
    ModelStoreAccess store;
    store.check_file_name = [](std::string_view name) { return validate_model_file_name(name); };
    store.check_engine_model_id = [](EngineKind kind, std::string_view id) { return validate_model_id(kind, id); };
    // The callback keeps a reference to app, so app must outlive the returned store.
    store.models_dir = [&app](std::optional<std::string_view> sub) { return local_models_dir(app, sub); };
    return store;
}

Result<DownloadEnd> download_with_registry(DownloadRegistry& registry, std::string_view name,
                                           const DownloadRequest& request, const fs::path& target,
                                           const shell::ChannelPtr& on_event) {
    const DownloadSettings settings = download_settings();
    auto url = check_download_url(request.url, request.custom, settings);
    if (!url) return fail(std::move(url.error()));
    // Reached only with an accepted URL, so a refused address fails even when the file is already
    // there.
    if (something_at(target)) {
        send(on_event, DlDone{std::string(name)});
        return DownloadEnd::done;
    }
    // A target such as a/ has no last part, and its partial file would become a/.part.
    if (target.filename().empty()) return fail("no file name");
    const fs::path partial = partial_beside(target);
    auto lease = registry.try_begin(path_key(target));
    if (!lease) return fail(std::move(lease.error()));
    // An error above means that the claim itself failed; an empty lease means that the key is
    // already taken.
    if (!*lease) return fail("download already in progress: " + std::string(name));
    return transfer_and_report(std::move(**lease), name, *url, partial, target, request, settings, on_event);
}

Result<DownloadEnd> download_model_file(DownloadRegistry& registry, const ModelStoreAccess& store,
                                        const fs::path& folder, const DownloadRequest& request,
                                        const shell::ChannelPtr& on_event) {
    auto name = store.check_file_name(request.file);
    if (!name) return fail(std::move(name.error()));
    return download_with_registry(registry, *name, request, folder / *name, on_event);
}

Result<DownloadEnd> download_text_model(DownloadRegistry& registry, const ModelStoreAccess& store,
                                        const DownloadRequest& request, const shell::ChannelPtr& on_event) {
    auto name = store.check_file_name(request.file);
    if (!name) return fail(std::move(name.error()));
    const DownloadSettings settings = download_settings();
    auto url = check_download_url(request.url, request.custom, settings);
    if (!url) return fail(std::move(url.error()));
    auto folder = store.models_dir(std::nullopt);
    if (!folder) return fail(std::move(folder.error()));
    const fs::path target = *folder / *name;
    if (something_at(target)) {
        send(on_event, DlDone{*name});
        return DownloadEnd::done;
    }
    fs::path partial = *folder / *name;
    partial += ".part";
    // The file name is the key the cancel command knows; the target's path
    // is the key an import of the same file takes, so the two exclude each
    // other.
    auto claimed = registry.try_begin_all({*name, path_key(target)});
    if (!claimed) return fail(std::move(claimed.error()));
    if (!claimed->lease) return fail("download already in progress: " + *name);
    return transfer_and_report(std::move(*claimed->lease), *name, *url, partial, target, request, settings, on_event);
}

Result<DownloadEnd> download_engine_file(DownloadRegistry& registry, const ModelStoreAccess& store, EngineKind kind,
                                         const EngineFileRequest& request, const shell::ChannelPtr& on_event) {
    // The checked id becomes a folder name below, so it has to pass before a path is built from
    // it.
    auto id = store.check_engine_model_id(kind, request.model);
    if (!id) return fail(std::move(id.error()));
    bool custom = false;
    // For image models the request's custom and token values are ignored and the default options
    // stay in force. For other kinds, custom passes only with an id that starts with custom-.
    if (kind != engine_kind::image) {
        auto allowed = check_custom_host_permission(*id, request.custom);
        if (!allowed) return fail(std::move(allowed.error()));
        custom = *allowed;
    }
    auto base = store.models_dir(engine_subfolder(kind));
    if (!base) return fail(std::move(base.error()));
    const fs::path folder = *base / *id;
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec)
        return fail("create " + std::string(engine_subfolder(kind)) + " model dir: " + io_error_text(ec));

    DownloadRequest download = default_download_options();
    download.url = request.url;
    download.file = request.file;
    download.sha256 = request.sha256;
    if (kind != engine_kind::image) {
        download.custom = custom;
        download.token = request.token;
    }
    return download_model_file(registry, store, folder, download, on_event);
}

// Takes a key that a download claimed: the file name for a text model, the path key of the target
// for the others.
void cancel_download(DownloadRegistry& registry, std::string_view key) { (void)registry.cancel(key); }

}  // namespace quill::models
