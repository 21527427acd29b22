/*
 * Collects the folders set up for syncing from the settings store. A failed store read is an
 * error, while a value of the wrong shape merely adds no folder; ending up with none is an error
 * too.
 */
#include "folder_sync_migrate/sync_settings.hpp"

#include <algorithm>

namespace quill::folder_sync_migrate {

std::optional<std::string> main_sync_folder(const json::Json& value) {
    if (!value.is_object()) return std::nullopt;
    auto it = value.find("path");
    if (it == value.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// Each project's entry has the same shape as the main setting, so main_sync_folder reads both.
// Sorting the ids makes the order independent of how the object stores its keys.
std::vector<std::string> project_sync_folders(const json::Json& value) {
    std::vector<std::string> out;
    if (!value.is_object()) return out;
    std::vector<std::string> ids;
    for (auto it = value.begin(); it != value.end(); ++it) ids.push_back(it.key());
    std::sort(ids.begin(), ids.end());
    for (const auto& id : ids)
        if (auto path = main_sync_folder(value.at(id)); path && !path->empty()) out.push_back(std::move(*path));
    return out;
}

Result<std::vector<std::string>> folder_sync_roots(shell::AppHandle& app) {
    auto main = app.store_value(k_settings_store, k_main_sync_key);
    if (!main) return fail("settings unavailable: " + main.error());
    auto projects = app.store_value(k_settings_store, k_project_sync_key);
    if (!projects) return fail("settings unavailable: " + projects.error());
    // The main folder comes first, then the projects by id: main "/a" with p2 "/c" and p1 "/b"
    // gives "/a", "/b", "/c".
    std::vector<std::string> roots;
    if (*main)
        if (auto path = main_sync_folder(**main)) roots.push_back(std::move(*path));
    if (*projects)
        for (auto& p : project_sync_folders(**projects)) roots.push_back(std::move(p));
    if (roots.empty()) return fail("Folder Sync is not set up");
    return roots;
}

}  // namespace quill::folder_sync_migrate
