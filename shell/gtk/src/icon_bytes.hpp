// An icon the page gives (menu items and tray icons alike): the bytes of an
// image file as a JSON array of numbers from 0 to 255, or the path of an
// image file.
//
// A path is read only where the page could read it itself: it passes the
// check of the page's own "plugin:fs|read_file" (the calling window's
// grants and the run-time file scope), and it must name a regular file of
// at most k_max_icon_file_bytes, read without waiting on a fifo or device.
// Every refusal of a path reads "cannot read the icon {path}", whether the
// file is missing, not allowed or no fit, so the answer tells the page
// nothing about files it may not read.
//
// Thread-safe; reading a path touches the disk, so call it off the main
// thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "shell/acl.hpp"
#include "shell/plugins/plugin_command.hpp"

namespace shell::gtk {

inline constexpr std::size_t k_max_icon_file_bytes = std::size_t{4} << 20;

// Whether the page of `call` could use `path` with its own fs plugin's
// command `fs_command` ("plugin:fs|read_file", "plugin:fs|write_file"):
// that command is granted to its window, and the path passes the command's
// configured scope and the run-time file scope.
bool page_fs_allows(const plugins::PluginCall& call, const CommandAcl& acl, std::string_view fs_command,
                    const std::filesystem::path& path);

// The bytes of `icon`, which must be an array.
quill::Result<std::vector<std::uint8_t>> icon_byte_array(const plugins::Json& icon);

// The bytes of `icon`: an array, or a path checked as above for the page
// that made `call`. Null gives no bytes.
quill::Result<std::vector<std::uint8_t>> icon_bytes(const plugins::PluginCall& call, const CommandAcl& acl,
                                                    const plugins::Json& icon);

}  // namespace shell::gtk
