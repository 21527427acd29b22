// What the page may do with a Python runner model: see its files and
// whether it is ready, download it, stop its downloads, delete it.
//
// Downloads go through the shared model-file download registry. Blocking
// file and network work; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/result.hpp"
#include "models/download_registry.hpp"
#include "python_job/python_job_state.hpp"
#include "shell/app_handle.hpp"
#include "shell/channel.hpp"

namespace quill::python_job {

struct FileInfo {
    std::string path;
    std::uint64_t bytes = 0;
    bool present = false;
    static constexpr std::string_view json_name = "FileInfo";
    static constexpr auto json_fields = std::make_tuple(
        json::field("path", &FileInfo::path), json::field("bytes", &FileInfo::bytes),
        json::field("present", &FileInfo::present));
};

struct ModelInfo {
    std::string id;
    bool available = false;
    bool ready = false;
    std::vector<FileInfo> files;
    static constexpr std::string_view json_name = "ModelInfo";
    static constexpr auto json_fields = std::make_tuple(
        json::field("id", &ModelInfo::id), json::field("available", &ModelInfo::available),
        json::field("ready", &ModelInfo::ready), json::field("files", &ModelInfo::files));
};

// No digests are computed: presence is a regular file of the right size.
Result<ModelInfo> python_model_info(const shell::AppHandle& app, std::string_view id);

// Every missing file in manifest order, the hub token sent only for files
// fetched from another repository. True when a download was cancelled,
// false when every file is present.
Result<bool> python_model_download(const shell::AppHandle& app, models::DownloadRegistry& registry,
                                   std::string_view id, std::optional<std::string> hub_token,
                                   const shell::ChannelPtr& on_event);

// Cancels every running download into the model's folder (the folder's path
// and a "/", so a folder whose name begins with this one's is left alone).
Status cancel_python_model_downloads(const shell::AppHandle& app, models::DownloadRegistry& registry,
                                     std::string_view id);

// Refused while a job runs ("a job is running; stop it first"); holds the
// runner lock meanwhile. Removes the folder without following any link.
Status python_model_delete(const shell::AppHandle& app, PythonJobState& state, models::DownloadRegistry& registry,
                           std::string_view id);

}  // namespace quill::python_job
