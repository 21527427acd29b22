// The two fixed texts that the device proof and the host proof are computed
// over. Devices carry the same values (doc/home-protocol.md): changing either
// breaks every paired device.
#pragma once

#include <string_view>

namespace quill::home_server {

// Names the home server in a device's proof.
inline constexpr std::string_view k_device_label = "quillmark-home-device";
// Names the host side in the proof the server gives back to a challenge.
inline constexpr std::string_view k_host_label = "quillmark-home-server-host";

namespace detail {
constexpr bool is_printable_ascii(std::string_view text) {
    for (char c : text)
        if (c < 0x21 || c > 0x7e) return false;
    return true;
}
}  // namespace detail

static_assert(k_device_label.size() == 21, "devices hash a 21-character device label");
static_assert(k_host_label.size() == 26, "devices check a 26-character host label");
static_assert(detail::is_printable_ascii(k_device_label) && detail::is_printable_ascii(k_host_label),
              "the labels are plain ASCII without spaces");

}  // namespace quill::home_server
