/*
 * Tells by the last extension, compared in lower case, whether a path or bare name is of a kind
 * that may make the round trip.
 */
#include "round_trip/kinds.hpp"

#include <algorithm>

#include "core/ascii.hpp"
#include "round_trip/text.hpp"

namespace quill::round_trip {

std::string_view final_component(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    const auto slash = path.rfind('/');
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (name == "." || name == ".." || name == "/") return {};
    return name;
}

std::optional<std::string> file_extension_lower(std::string_view name) {
    const std::string_view file = final_component(name);
    const auto dot = file.rfind('.');
    // A leading dot marks a hidden name, not an extension: ".glb" has none, while "a.tar.GLB"
    // gives "glb" and "a." an empty one.
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    const std::string_view ext = file.substr(dot + 1);
    if (!is_valid_utf8(ext)) return std::nullopt;
    return ascii_lower(ext);
}

bool is_round_trip_kind(std::string_view name) {
    const auto ext = file_extension_lower(name);
    return ext && std::ranges::find(k_round_trip_kinds, *ext) != k_round_trip_kinds.end();
}

}  // namespace quill::round_trip
