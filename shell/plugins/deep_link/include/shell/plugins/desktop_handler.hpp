// The desktop side of deep links: a desktop entry that names the program as
// the handler of "x-scheme-handler/<scheme>", made the default handler
// through xdg-mime and listed in the folder's MIME cache through
// update-desktop-database. Programs run with argv only, never a shell.
//
//   <applications dir>/<desktop id>
//     [Desktop Entry]
//     Type=Application
//     Name=<name>
//     Exec="<program>" %u
//     Terminal=false
//     NoDisplay=true
//     MimeType=x-scheme-handler/<scheme>;...
//
// Blocking (waits for the programs): call off the main thread when it
// matters. Thread-safe apart from two calls on the same entry at once.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace shell::plugins {

struct DesktopHandler {
    std::filesystem::path applications_dir;  // $XDG_DATA_HOME/applications
    std::string desktop_id;                  // "<identifier>-handler.desktop"
    std::string name;                        // shown by the desktop
    std::filesystem::path program;           // absolute path of the executable
};

// $XDG_DATA_HOME/applications, or ~/.local/share/applications when the
// variable is unset or relative; none without either.
std::optional<std::filesystem::path> user_applications_dir();

// A URL scheme: a letter, then letters, digits, "+", "-" or ".".
bool is_url_scheme(std::string_view scheme);

// The entry's text. Fails on a scheme that is no URL scheme, a name or
// program path with control characters or invalid UTF-8, or a relative
// program path.
quill::Result<std::string> desktop_entry_text(const DesktopHandler& handler, const std::vector<std::string>& schemes);

// The schemes the entry on disk lists (none when it is missing).
std::vector<std::string> registered_schemes(const DesktopHandler& handler);

// Writes the entry whole with `schemes` (a scheme already listed stays),
// runs `xdg-mime default <desktop id> x-scheme-handler/<scheme>` for each,
// then `update-desktop-database <applications dir>`.
quill::Status register_schemes(const DesktopHandler& handler, const std::vector<std::string>& schemes);

// Takes `scheme` out of the entry (the entry goes when it lists nothing
// else) and refreshes the MIME cache.
quill::Status unregister_scheme(const DesktopHandler& handler, std::string_view scheme);

// Whether the entry lists `scheme` and `xdg-mime query default
// x-scheme-handler/<scheme>` names it.
quill::Result<bool> scheme_registered(const DesktopHandler& handler, std::string_view scheme);

// Runs `argv` (argv[0] looked up in PATH), waits for it and gives its
// standard output. Fails with "<program> could not run: <error>" or
// "<program> failed: <status>".
quill::Result<std::string> run_program(const std::vector<std::string>& argv);

}  // namespace shell::plugins
