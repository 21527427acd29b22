// The kinds of file a round trip carries, by extension.
//
// Pure functions; thread-safe.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace quill::round_trip {

// persistent order: the page shows them in this order.
inline constexpr std::array<std::string_view, 31> k_round_trip_kinds = {
    "png", "jpg", "jpeg", "webp", "gif", "tif", "tiff", "psd", "psb", "svg", "pdf",
    "ai",  "eps", "exr",  "hdr",  "wav", "aif", "aiff", "mp3", "flac", "ogg", "m4a",
    "mp4", "mov", "webm", "glb",  "gltf", "obj", "mtl", "fbx", "blend"};

// The final component of a name or path ("a/b/" gives "b"; "", "." and ".."
// give nothing).
std::string_view final_component(std::string_view path);

// The text after the last "." of the final component, ASCII letters lower-
// cased; none when there is no dot, when the only dot starts the name
// (".png"), or when the extension is not valid UTF-8. "a." gives "".
std::optional<std::string> file_extension_lower(std::string_view name);

bool is_round_trip_kind(std::string_view name);

}  // namespace quill::round_trip
