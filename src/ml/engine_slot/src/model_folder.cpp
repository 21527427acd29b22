/*
 * Deletes a model's folder and checks that its files exist, reporting filesystem errors through
 * error codes rather than exceptions.
 */
#include "ml/model_folder.hpp"

#include <system_error>

namespace quill::ml {

Status remove_model_folder(const std::filesystem::path& folder) {
    std::error_code ec;
    const auto status = std::filesystem::symlink_status(folder, ec);
    // Tested before the general error check, since a missing folder may also set `ec`.
    if (ec == std::errc::no_such_file_or_directory || status.type() == std::filesystem::file_type::not_found)
        return {};
    if (ec) return fail("delete failed: " + ec.message());
    std::filesystem::remove_all(folder, ec);
    if (ec) return fail("delete failed: " + ec.message());
    return {};
}

bool model_files_present(const std::filesystem::path& folder, const std::vector<std::string>& files) {
    for (const auto& name : files) {
        std::error_code ec;
        // A failed lookup counts as missing; an empty list gives true.
        if (!std::filesystem::exists(folder / name, ec)) return false;
    }
    return true;
}

}  // namespace quill::ml
