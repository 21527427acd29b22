// Guarded downloads of model files: the URL check, "already present", one
// transfer per registry key, and the done / cancelled / error event at the
// end. The operations the download commands (and custom models and the
// media programs' downloads) are built from.
//
// Each operation blocks until its transfer ends: run it on the blocking
// pool. Thread-safe; two downloads of one key exclude each other.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "models/download_registry.hpp"
#include "models/download_request.hpp"
#include "models/engine_kind.hpp"
#include "shell/channel.hpp"

namespace shell {
class AppHandle;
}

namespace quill::models {

// What downloads need of the model store, bound to one application.
struct ModelStoreAccess {
    // The model file name rule: the name back, or its message.
    std::function<Result<std::string>(std::string_view name)> check_file_name;
    // The engine model id rule of one kind: the id back, or its message.
    std::function<Result<std::string>(EngineKind kind, std::string_view id)> check_engine_model_id;
    // The local-models folder (none) or one of its subfolders, created on
    // demand, or a message.
    std::function<Result<std::filesystem::path>(std::optional<std::string_view> subfolder)> models_dir;
};

// The model store's own rules and folders (model_store.hpp) for `app`,
// which must outlive the record.
ModelStoreAccess model_store_access(const shell::AppHandle& app);

// The URL check, then done at once when something exists at `target`, else
// one registered transfer into "<target>.part" keyed by the target path's
// text. Fails without any event before the transfer; a transfer failure is
// also sent as an error event.
Result<DownloadEnd> download_with_registry(DownloadRegistry& registry, std::string_view name,
                                           const DownloadRequest& request, const std::filesystem::path& target,
                                           const shell::ChannelPtr& on_event);

// Checks the request's file name and downloads it into `folder`.
Result<DownloadEnd> download_model_file(DownloadRegistry& registry, const ModelStoreAccess& store,
                                        const std::filesystem::path& folder, const DownloadRequest& request,
                                        const shell::ChannelPtr& on_event);

// A text model into the local-models folder, keyed by its file name and by
// its target path (the key an import of the same file holds).
Result<DownloadEnd> download_text_model(DownloadRegistry& registry, const ModelStoreAccess& store,
                                        const DownloadRequest& request, const shell::ChannelPtr& on_event);

// An engine's model file into local-models/<kind>/<model id>/. The image
// engine downloads from the hub and site hosts only (custom and token are
// ignored).
struct EngineFileRequest {
    std::string model, file, url;
    std::optional<std::string> sha256;
    bool custom = false;
    std::optional<std::string> token;
};
Result<DownloadEnd> download_engine_file(DownloadRegistry& registry, const ModelStoreAccess& store, EngineKind kind,
                                         const EngineFileRequest& request, const shell::ChannelPtr& on_event);

// Sets the cancel flag of the download with exactly this key, if any.
void cancel_download(DownloadRegistry& registry, std::string_view key);

}  // namespace quill::models
