// The Folder Sync folders as the page's settings store names them: the key
// "filesDestinationPath" (an object whose "path" is the main folder) and
// "filesDestinationPathByProject" (an object from project id to such an
// object).
//
// Thread-safe (the store plugin guards its own data).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "core/strict_json.hpp"
#include "shell/app_handle.hpp"

namespace quill::folder_sync_migrate {

inline constexpr std::string_view k_settings_store = "quillmark-settings.bin";
inline constexpr std::string_view k_main_sync_key = "filesDestinationPath";
inline constexpr std::string_view k_project_sync_key = "filesDestinationPathByProject";

// The "path" member when `value` is an object and it is a string (an empty
// string included); none otherwise.
std::optional<std::string> main_sync_folder(const json::Json& value);

// The non-empty string "path" members of the object's values, in ascending
// byte order of the project ids; nothing for any other value.
std::vector<std::string> project_sync_folders(const json::Json& value);

// The Folder Sync folders of the page's settings store: the main folder's
// "path" (even an empty one), then each project's non-empty "path" in
// ascending project-id order, duplicates kept. Fails with "settings
// unavailable: {}" when the store cannot be opened and "Folder Sync is not
// set up" when it names none.
Result<std::vector<std::string>> folder_sync_roots(shell::AppHandle& app);

}  // namespace quill::folder_sync_migrate
