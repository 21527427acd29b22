/*
 * Looks up a script's text by name through two parallel arrays: the index found in k_names selects
 * the entry of k_texts.
 */
#include "shell/page_scripts.hpp"

#include <array>
#include <utility>

namespace shell::page_scripts {

// Without extern these namespace-scope constants would be local to this file instead of naming
// definitions elsewhere.
extern const std::string_view script_global, script_clipboard_manager, script_deep_link, script_dialog, script_fs,
    script_global_shortcut, script_http, script_log, script_notification, script_opener, script_os, script_process,
    script_shell, script_store, script_stronghold, script_updater, script_sharesheet, script_websocket;

namespace {

constexpr std::array<std::string_view, 18> k_names = {
    "global", "clipboard-manager", "deep-link", "dialog",    "fs",      "global-shortcut",
    "http",   "log",               "notification", "opener", "os",      "process",
    "shell",  "store",             "stronghold",   "updater", "sharesheet", "websocket"};

// Keeps the order of k_names. Holding addresses means no text is read before script() is called.
const std::string_view* const k_texts[] = {
    &script_global,  &script_clipboard_manager, &script_deep_link,    &script_dialog,  &script_fs,
    &script_global_shortcut, &script_http,      &script_log,          &script_notification, &script_opener,
    &script_os,      &script_process,           &script_shell,        &script_store,   &script_stronghold,
    &script_updater, &script_sharesheet,        &script_websocket};

// Catches a missing entry but not a swapped pair, which would hand out the wrong script.
static_assert(std::size(k_texts) == k_names.size());

}  // namespace

std::string_view script(std::string_view name) {
    for (std::size_t i = 0; i < k_names.size(); ++i)
        if (k_names[i] == name) return *k_texts[i];
    return {};
}

std::span<const std::string_view> names() { return k_names; }

}  // namespace shell::page_scripts
