// The files named on the command line at launch (and by later launches
// before the page took them), as "file://" URL texts, handed to the page
// once by take_opened_files.
//
// Registered once at start; the record stays usable after a panic elsewhere
// (its lock is taken even when poisoned).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/poison_mutex.hpp"

namespace quill::open_files {

struct OpenedFilesRecord {
    std::vector<std::string> files;  // "file://" URLs
    bool taken = false;              // true from the first take on
};

struct OpenedFiles {
    OpenedFiles() = default;
    explicit OpenedFiles(std::vector<std::string> files) : record(OpenedFilesRecord{std::move(files), false}) {}
    PoisonMutex<OpenedFilesRecord> record;
};

// The "file://" URLs of the arguments (after the program path) that name
// regular files (links followed), in order, duplicates kept. Arguments that
// begin with "-" are skipped; relative ones are joined to `base`, or to the
// current folder (asked for each argument) when `base` is none; a path that
// stays relative is skipped.
std::vector<std::string> collect_opened_files(const std::vector<std::string>& arguments,
                                              const std::optional<std::filesystem::path>& base);

// "file://" and the absolute path with the bytes a URL path does not allow
// percent-encoded; none for a relative path.
std::optional<std::string> file_url(const std::filesystem::path& path);
// The path of a "file://" URL; none for any other URL.
std::optional<std::filesystem::path> file_url_path(std::string_view url);

}  // namespace quill::open_files
