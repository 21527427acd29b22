// The configuration the shell is built from: product data, window records,
// security settings, tray, plugin settings and package information, with the
// asset table, icons, page scripts and permission checker in one context.
// The application builds it once at start (from constants); the shell never
// changes it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "core/strict_json.hpp"
#include "shell/acl.hpp"
#include "shell/assets.hpp"
#include "shell/csp.hpp"

namespace shell {

struct Rgba {
    std::uint8_t r = 0, g = 0, b = 0, a = 255;
};

// One window. Fields not set by the application keep these defaults.
struct WindowConfig {
    std::string label;
    bool create = true;
    std::string url = "/";  // an application path served from the asset table
    bool center = false;
    double width = 800, height = 600;
    bool resizable = true;
    std::string title;
    bool focus = true;
    bool visible = true;
    bool decorations = true;
    bool skip_taskbar = false;
    std::optional<Rgba> background_color;
    bool fullscreen = false;
    bool maximized = false;
    bool transparent = false;
    bool always_on_top = false;
    bool always_on_bottom = false;
    bool visible_on_all_workspaces = false;
    bool content_protected = false;
    bool incognito = false;
    bool focusable = true;
    bool closable = true;
    bool minimizable = true;
    bool maximizable = true;
    bool shadow = true;
    bool drag_drop_enabled = true;  // dropped files reported as window events
};

struct AssetProtocolConfig {
    bool enable = false;
    std::vector<std::string> scope;
};

struct SecurityConfig {
    Csp csp;
    std::optional<Csp> dev_csp;
    // Directives that never receive page hashes or nonces.
    std::vector<std::string> exempt_directives;
    AssetProtocolConfig asset_protocol;
    std::vector<std::string> capabilities;
};

struct TrayConfig {
    std::optional<std::string> id;  // none: the shell uses "main"
    std::string icon_path;
    bool icon_as_template = false;
    bool menu_on_left_click = false;
    bool show_menu_on_left_click = false;
    std::optional<std::string> title;
    std::optional<std::string> tooltip;
};

// A configured URL as the browser reads it: scheme and host in lower case,
// the path with its dot segments removed and percent-encoded, followed by
// the query and fragment as written ("/a?b#c"); the port only when it is
// not the scheme's default.
struct Url {
    std::string scheme, host, path;
    std::optional<std::uint16_t> port;
};

struct BuildConfig {
    Url dev_url;
    std::string frontend_dist;
};

struct SemVer {
    std::uint64_t major = 0, minor = 0, patch = 0;
    std::string pre, build;
};

struct PackageInfo {
    std::string name;
    SemVer version;
    std::string authors;
    std::string description;
    std::string crate_name;
};

struct Config {
    std::string product_name;
    // The program's short name: in its fatal messages ("fatal: {name}
    // application error: ...") and the names of the files it makes for the
    // desktop (the tray icon "{name}-tray").
    std::string program_name;
    std::string version;
    std::string identifier;
    std::vector<WindowConfig> windows;
    SecurityConfig security;
    std::optional<TrayConfig> tray;
    BuildConfig build;
    std::vector<std::string> bundle_icons;
    // Plugin identifier to the value handed to that plugin.
    quill::json::Json plugins = quill::json::Json::object();
    bool global_page_interface = true;
};

struct Image {
    std::uint32_t width = 0, height = 0;
    std::vector<std::uint8_t> rgba;  // width * height * 4 bytes
};

struct Context {
    Config config;
    std::shared_ptr<const Assets> assets;
    Image default_window_icon;
    std::optional<Image> tray_icon;
    PackageInfo package;
    // Scripts added to every application page before its own scripts.
    std::vector<std::string> global_scripts;
    // The permission checker for shell-plugin commands.
    std::shared_ptr<const CommandAcl> acl;
};

// "scheme://host[:port][/path]" through the WHATWG URL parser; fails on
// anything else (no host, credentials, a relative text) with "<reason> in
// URL: <text>" or "relative URL without a base: <text>".
quill::Result<Url> parse_url(std::string_view text);
// "MAJOR.MINOR.PATCH[-pre][+build]" with numbers without leading zeros.
quill::Result<SemVer> parse_semver(std::string_view text);

// The scheme and origin of the application's pages.
inline constexpr std::string_view k_page_scheme = "quill";
inline constexpr std::string_view k_page_origin = "quill://localhost";
inline constexpr std::string_view k_ipc_scheme = "ipc";

}  // namespace shell
