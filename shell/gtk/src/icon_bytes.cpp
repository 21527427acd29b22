/*
 * Turns the JSON icon a page hands over into raw file bytes, without checking that they decode as
 * a picture. The JSON type picks the route in icon_bytes(): null ends at once, an array goes
 * through icon_byte_array(), and a string must pass page_fs_allows() before the disk is touched.
 * Failures come back as results.
 */
#include "icon_bytes.hpp"

#include <filesystem>
#include <string>

#include "shell/scope/base_dirs.hpp"
#include "shell/scope/configured_scope.hpp"
#include "shell/scope/file_bytes.hpp"

namespace shell::gtk {

bool page_fs_allows(const plugins::PluginCall& call, const CommandAcl& acl, std::string_view fs_command,
                    const std::filesystem::path& path) {
    const std::string window(call.window_label);
    // The window's label fills both label fields of the request. Without a grant the check ends
    // here, before a path scope is built.
    auto granted = acl.authorize(AclRequest{fs_command, window, window, true});
    if (!granted) return false;
    const scope::BaseDirs dirs = scope::base_dirs_for(call.app.dirs());
    const scope::ConfiguredPathScope configured(*granted, dirs);
    return scope::check_fs_path(configured, call.app.fs_scope(), path).has_value();
}

quill::Result<std::vector<std::uint8_t>> icon_byte_array(const plugins::Json& icon) {
    std::vector<std::uint8_t> out;
    for (const plugins::Json& b : icon) {
        // One bad element fails the whole list: [0, 255] gives two bytes, [0, 256] an error.
        if (!b.is_number_unsigned() || b.get<std::uint64_t>() > 255)
            return quill::fail("an icon's bytes must be numbers from 0 to 255");
        out.push_back(static_cast<std::uint8_t>(b.get<std::uint64_t>()));
    }
    return out;
}

quill::Result<std::vector<std::uint8_t>> icon_bytes(const plugins::PluginCall& call, const CommandAcl& acl,
                                                    const plugins::Json& icon) {
    if (icon.is_null()) return std::vector<std::uint8_t>{};
    if (icon.is_array()) return icon_byte_array(icon);
    if (!icon.is_string()) return quill::fail("an icon is the bytes of an image file or its path");
    const std::string text = icon.get<std::string>();
    const std::string refused = "cannot read the icon " + text;
    const std::filesystem::path path(text);
    // System calls end a name at its first NUL, so a name holding one could be checked as one path
    // and opened as another.
    if (text.empty() || text.find('\0') != std::string::npos || !path.is_absolute())
        return quill::fail(refused);
    if (!page_fs_allows(call, acl, "plugin:fs|read_file", path)) return quill::fail(refused);
    auto bytes = scope::read_regular_file(path, k_max_icon_file_bytes);
    if (!bytes) return quill::fail(refused);
    return std::vector<std::uint8_t>(bytes->begin(), bytes->end());
}

}  // namespace shell::gtk
