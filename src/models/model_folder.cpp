/*
 * Deletes a model's folder and tells whether model files are in place, with a missing folder
 * counting as already deleted.
 */
#include "models/model_folder.hpp"

#include <system_error>

namespace quill::models {

Status remove_model_folder(const std::filesystem::path& folder) {
    std::error_code ec;
    // The link itself is examined, so a dangling link is still found and removed; remove_all does
    // not follow links either.
    const auto status = std::filesystem::symlink_status(folder, ec);
    if (ec == std::errc::no_such_file_or_directory || status.type() == std::filesystem::file_type::not_found)
        return {};
    if (ec) return fail("delete failed: " + ec.message());
    std::filesystem::remove_all(folder, ec);
    if (ec) return fail("delete failed: " + ec.message());
    return {};
}

bool model_file_there(const std::filesystem::path& path, const FilePresence& presence) {
    std::error_code ec;
    const auto status = std::filesystem::status(path, ec);
    if (!std::filesystem::status_known(status) || status.type() == std::filesystem::file_type::not_found) return false;
    if (presence.regular_file_only && status.type() != std::filesystem::file_type::regular) return false;
    // Without an expected size, even an empty file counts as present.
    if (!presence.bytes) return true;
    const auto size = std::filesystem::file_size(path, ec);
    return !ec && size == *presence.bytes;
}

bool model_files_present(const std::filesystem::path& folder, const std::vector<std::string>& files) {
    // An empty list counts as present.
    for (const auto& name : files)
        if (!model_file_there(folder / name)) return false;
    return true;
}

}  // namespace quill::models
