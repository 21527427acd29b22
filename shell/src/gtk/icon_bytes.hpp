// An icon the page gives as the bytes of an image file: a JSON array of
// numbers from 0 to 255 (menu items and tray icons alike).
#pragma once

#include <cstdint>
#include <vector>

#include "core/result.hpp"
#include "shell/plugins/plugin_command.hpp"

namespace shell::gtk {

// The bytes of `icon`, which must be an array.
inline quill::Result<std::vector<std::uint8_t>> icon_byte_array(const plugins::Json& icon) {
    std::vector<std::uint8_t> out;
    for (const plugins::Json& b : icon) {
        if (!b.is_number_unsigned() || b.get<std::uint64_t>() > 255)
            return quill::fail("an icon's bytes must be numbers from 0 to 255");
        out.push_back(static_cast<std::uint8_t>(b.get<std::uint64_t>()));
    }
    return out;
}

}  // namespace shell::gtk
