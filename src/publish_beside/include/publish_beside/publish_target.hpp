// Where a companion file of a published video may be written: beside a
// video the user chose in the application, under a plain name of a caption
// or picture kind.
//
// Thread-safe.
#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "shell/app_handle.hpp"

namespace quill::publish_beside {

inline constexpr std::string_view k_video_kinds[] = {"mp4", "webm", "mov", "m4v", "mkv"};
inline constexpr std::string_view k_companion_kinds[] = {"srt", "vtt", "jpg", "jpeg", "png"};
inline constexpr std::size_t k_max_name_bytes = 200;

// True when the path's extension (after the last "." of its file name, a
// leading dot not counting) is one of `kinds`, ASCII case ignored.
bool has_extension_in(const std::filesystem::path& path, std::span<const std::string_view> kinds);

// 1 to 200 bytes, no leading ".", no trailing space, no control character
// (below U+0020, U+007F..U+009F), no one of " * / : < > ? \ |. `name` must
// be UTF-8.
bool is_plain_file_name(std::string_view name);

struct PublishTarget {
    std::filesystem::path folder;
    std::string name;
};

// The folder of the file the video path leads to (links followed) and the
// name, in this order of checks: an absolute
// path of a video kind without NUL ("that is not a video the app saved"),
// granted to the page ("that video was not chosen in this app"), a regular
// file, links followed ("the video is not there"), with a folder ("the
// video has no folder"); a plain name ("that is not a file name this can
// write") of a companion kind ("only captions and pictures are written
// beside a video").
Result<PublishTarget> check_publish_target(shell::AppHandle& app, std::string_view video, std::string_view name);

}  // namespace quill::publish_beside
