// The page's view of media model files and the picture program's word
// lists: readiness, downloads through the shared model-file download, and
// deletes that refuse while a media job holds the engine lock.
//
// Synchronous ones never wait for a lock; downloads block until their
// transfer ends (run them on the blocking pool). Thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/result.hpp"
#include "core/strict_json.hpp"
#include "models/download_registry.hpp"
#include "models/download_request.hpp"
#include "local_media/local_media_state.hpp"
#include "shell/app_handle.hpp"
#include "shell/channel.hpp"

namespace quill::local_media {

struct WordList {
    std::string file;
    std::uint64_t size_bytes = 0;
    bool present = false;
    static constexpr std::string_view json_name = "WordList";
    static constexpr auto json_fields =
        std::make_tuple(json::field("file", &WordList::file), json::field("sizeBytes", &WordList::size_bytes),
                        json::field("present", &WordList::present));
};

// True when every named file is a regular file in the model's folder; an
// empty list is false. A bad id or name is its message, not false.
Result<bool> local_media_model_ready(const shell::AppHandle& app, std::string_view model,
                                     const std::vector<std::string>& files);

// Removes the model's folder (a missing one is fine).
Status local_media_delete_model(const shell::AppHandle& app, LocalMediaState& state, std::string_view model);

// Removes the named files (a final link itself, never its target), then the
// folder once it is empty.
Status local_media_delete_files(const shell::AppHandle& app, LocalMediaState& state, std::string_view model,
                                const std::vector<std::string>& files);

struct MediaFileDownload {
    std::string model, file, url;
    std::optional<std::string> sha256;
    bool custom = false;
    std::optional<std::string> token;
};

// One file into the model's folder; a custom model may come from other hosts.
Result<models::DownloadEnd> local_media_download_file(const shell::AppHandle& app,
                                                        models::DownloadRegistry& registry,
                                                        const MediaFileDownload& request,
                                                        const shell::ChannelPtr& on_event);

Result<std::vector<WordList>> local_media_word_lists(const shell::AppHandle& app);

// The maker's site serves the word lists; each is checked against its digest.
std::string word_list_url(std::string_view file);

Result<models::DownloadEnd> local_media_download_word_list(const shell::AppHandle& app,
                                                             models::DownloadRegistry& registry,
                                                             std::string_view file,
                                                             const shell::ChannelPtr& on_event);

}  // namespace quill::local_media
