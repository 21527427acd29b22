// The shell's page scripts: the global interface script ("global") and
// one script per plugin, named by the plugin's identifier. Each plugin
// script adds its object to window.quill only when the global interface
// script made it, which it does only in pages that have the shell's bridge
// (window.__QUILL__), so a page outside the application gets nothing.
//
// Thread-safe (constants).
#pragma once

#include <span>
#include <string_view>

namespace shell::page_scripts {

// The script of `name` ("global", "opener", "sharesheet", ...), or empty
// when there is none.
std::string_view script(std::string_view name);

// Every name script() knows, "global" first.
std::span<const std::string_view> names();

}  // namespace shell::page_scripts
