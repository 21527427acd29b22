// The working files of one download ("<target>.part", its validator and the
// validator's temporary), reached by name from the model folder's descriptor
// and never through a link: a link, a fifo or a device at one of those names
// is refused before anything is read from it or written to it, so a download
// can neither write through a link into a file outside the model store nor
// send such a file's text to a server.
//
// Not thread-safe: one transfer owns its folder handle.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "core/unique_fd.hpp"

namespace quill::models {

class DownloadFolder {
public:
    // The folder itself is reached by its path (links in it are followed, as
    // the model store may live behind one). "open partial file: <e>".
    static Result<DownloadFolder> open(const std::filesystem::path& folder);

    int fd() const { return fd_.get(); }

    // The regular file `name` opened for reading; none when nothing is there.
    // Anything but a regular file is refused (see refused_text); another
    // failure is "<label><the system's text>".
    Result<std::optional<UniqueFd>> open_existing(const std::string& name, std::string_view label) const;

    // `name` opened for writing, created (mode 0644 before the mask) when
    // missing; `mode_flags` adds O_APPEND or O_TRUNC. The same refusals.
    Result<UniqueFd> open_for_writing(const std::string& name, int mode_flags, std::string_view label) const;

    // Removes the entry `name` itself (never what a link points at);
    // failures are ignored.
    void remove(const std::string& name) const;

private:
    explicit DownloadFolder(UniqueFd fd) : fd_(std::move(fd)) {}
    UniqueFd fd_;
};

// "download refused: <name> is a link or not a regular file"
std::string refused_text(std::string_view name);

}  // namespace quill::models
