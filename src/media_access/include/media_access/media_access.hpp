// Media files the page may load through the asset protocol, and the check
// whether a folder may serve as a Folder Sync folder.
//
// A media file is allowed only when it is a regular file with one of the
// media extensions (compared in ASCII lower case), directly inside a folder
// named exactly "media" or "assets", inside a Folder Sync folder that was
// granted to the page, all compared in canonical form. The allowed file is
// added to the asset-protocol scope for the rest of the run.
//
// The settings store is read, never written. Nothing is kept between calls.
// Thread-safe (the store plugin and the scopes guard their own data).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "shell/app_handle.hpp"

namespace quill::media_access {

// The 26 media extensions, lower-case, without the dot.
bool is_media_extension(std::string_view lower_extension);

// Checks `path` against each root in turn and grants it on the first root
// that passes. Fails with the message of the last root tried: "that folder
// was not chosen in this app; choose it again", "sync folder unavailable:
// {}", "media file unavailable: {}", "file is outside the sync folder",
// "not a file", "not a media file", "not in a media folder"; or with the
// error of folder_sync_roots (folder_sync_migrate/sync_settings.hpp).
Status allow_media_file(shell::AppHandle& app, std::string_view path);

// False when the folder (as given, or in canonical form) is off limits or
// was never granted to the page.
bool folder_sync_granted(shell::AppHandle& app, std::string_view path);

}  // namespace quill::media_access
