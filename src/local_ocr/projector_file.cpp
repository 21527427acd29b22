/*
 * Creates a temporary file that lives as long as the object owning its path, and clears out files
 * left by earlier runs. Making a new one sweeps the folder first, so the sweep cannot take the
 * file about to be created.
 */
#include "local_ocr/projector_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <stdlib.h>

#include <cerrno>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/io_result.hpp"
#include "core/private_files.hpp"

namespace quill::local_ocr {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view k_prefix = "paddleocr-projector-";

}  // namespace

void sweep_stale_projectors(const fs::path& folder) {
    std::error_code ec;
    // Paths are gathered first and removed afterwards, because a directory iterator need not
    // reflect changes made while it runs.
    std::vector<fs::path> stale;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        std::error_code type_ec;
        if (name.starts_with(k_prefix) && it->symlink_status(type_ec).type() == fs::file_type::regular)
            stale.push_back(it->path());
    }
    for (const fs::path& file : stale) fs::remove(file, ec);  // a link would go as a link, never its target
}

Result<ProjectorTemporary> ProjectorTemporary::make(const fs::path& folder) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return fail(io_error_text(ec));
    sweep_stale_projectors(folder);
    // mkostemp overwrites the six X characters in place, so the name must be a mutable string and
    // holds the real path only after the call.
    std::string name = (folder / (std::string(k_prefix) + "XXXXXX")).string();
    UniqueFd fd(::mkostemp(name.data(), O_CLOEXEC));  // created exclusively
    if (!fd) return fail(errno_text());
    // From here the destructor removes the file, also when fchmod fails below.
    ProjectorTemporary temporary(fs::path(std::move(name)), std::move(fd));
    // Exactly 0600, also under a mask that would take the owner's bits.
    if (::fchmod(temporary.fd(), 0600) != 0)
        return fail(errno_text());
    return temporary;
}

ProjectorTemporary::ProjectorTemporary(fs::path path, UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}

ProjectorTemporary::ProjectorTemporary(ProjectorTemporary&& other) noexcept
    : path_(std::move(other.path_)), fd_(std::move(other.fd_)) {
    // A moved-from path has no guaranteed value; clearing it keeps the old object's destructor
    // from deleting the file the new one owns.
    other.path_.clear();
}

ProjectorTemporary::~ProjectorTemporary() {
    std::error_code ec;
    if (!path_.empty()) fs::remove(path_, ec);
}

}  // namespace quill::local_ocr
