// Temporary folders and file trees for the Folder Sync tests.
#pragma once

#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

#include "temp_folder.hpp"

namespace quill::folder_sync_migrate::testing {
namespace fs = std::filesystem;

using quill::testing::TempFolder;

// Creates missing parent folders and replaces old contents. A failed open also sets the stream's
// error state, so the one check at the end covers it too.
inline void write_file(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

// A file that can't be opened reads as an empty string, so check existence separately where the
// difference matters.
inline std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Sets a file's modification time (seconds since 1970, nanoseconds).
inline void set_mtime(const fs::path& path, time_t seconds, long nanos = 0) {
    // The first entry is the access time, which UTIME_OMIT leaves alone; the second is the
    // modification time.
    const struct timespec times[2] = {{0, UTIME_OMIT}, {seconds, nanos}};
    // For a link, the time is set on the link itself and not on its target.
    if (::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
        throw std::runtime_error("utimensat failed");
}

// What a folder holds: "rel" -> contents for files, "rel/" for folders,
// "rel -> target" for links (not followed).
using Snapshot = std::map<std::string, std::string>;

// A missing root gives an empty map, the same as an empty folder. The map sorts its keys, so two
// snapshots compare equal whatever order the folders were listed in.
inline Snapshot snapshot(const fs::path& root) {
    Snapshot out;
    if (!fs::exists(fs::symlink_status(root))) return out;
    // By default the iterator doesn't descend into linked folders.
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        const std::string rel = fs::relative(it->path(), root).string();
        const auto st = it->symlink_status();
        if (fs::is_symlink(st)) out[rel] = "-> " + fs::read_symlink(it->path()).string();
        else if (fs::is_directory(st)) out[rel + "/"] = "";
        else if (fs::is_regular_file(st)) out[rel] = read_file(it->path());
        else out[rel] = "<special>";
    }
    return out;
}

}  // namespace quill::folder_sync_migrate::testing
