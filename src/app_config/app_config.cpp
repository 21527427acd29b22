/*
 * Assembles the constant data the shell starts from and joins it with the asset table passed in by
 * the caller. build_generated_context fills one shell::Context, taking the windows, plugin
 * settings and page scripts from the helpers above it and the security policy and icons from their
 * own modules. Constants that must parse and scripts that must exist are checked during this work,
 * and a failure panics instead of returning a partly filled context.
 */
#include "app_config/app_config.hpp"

#include "app_config/content_policy.hpp"
#include "app_config/frontend_assets.hpp"
#include "core/panic.hpp"
#include "shell/acl/table_acl.hpp"
#include "shell/page_scripts.hpp"

namespace quill::app_config {
namespace {

// An opaque grey shared by both windows, so the backing colour stays the same when the main window
// takes over from the splash screen.
constexpr shell::Rgba k_background{85, 85, 85, 255};

// The release feed's signature public key: a minisign public-key file
// ("untrusted comment: ..." and the key line), in Base64. This one is a
// placeholder: its key is the all-zero point, which no signature verifies
// against, so the updater refuses to check. A release build must carry the
// maker's own key here.
constexpr std::string_view k_updater_pubkey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXk6IDMxNEI0RDRDNEM0OTU1NTEKUldSUlZVbE1URTFMTVFBQUFBQUFBQUFBQUFB"
    "QUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUEK";

// Both windows are marked for creation, but only the splash screen starts visible. The main window
// begins hidden and has to be shown explicitly later.
std::vector<shell::WindowConfig> windows() {
    shell::WindowConfig splash;
    splash.label = "splashscreen";
    splash.create = true;
    splash.url = "/app/splashscreen.html";
    splash.center = true;
    splash.width = 420;
    splash.height = 280;
    splash.resizable = false;
    splash.title = std::string(k_product_name);
    splash.focus = true;
    splash.visible = true;
    splash.decorations = false;
    splash.skip_taskbar = true;
    splash.background_color = k_background;

    shell::WindowConfig main;
    main.label = "main";
    main.create = true;
    main.url = "/app/";
    main.center = false;
    main.width = 800;
    main.height = 600;
    main.resizable = true;
    main.title = std::string(k_product_name);
    main.focus = true;
    main.visible = false;
    main.decorations = true;
    main.skip_taskbar = false;
    main.background_color = k_background;
    return {splash, main};
}

json::Json plugin_settings() {
    json::Json plugins = json::Json::object();
    // The link scheme stands in both the desktop and the mobile settings, so a change to it has to
    // be made in both.
    plugins["deep-link"] = {
        {"desktop", {{"schemes", json::Json::array({"quillmark"})}}},
        {"mobile", json::Json::array({{{"appLink", false}, {"scheme", json::Json::array({"quillmark"})}}})},
    };
    plugins["fs"] = json::Json::object();
    plugins["updater"] = {
        {"endpoints", json::Json::array({"https://quillmark.app/release/latest.json"})},
        {"pubkey", std::string(k_updater_pubkey)},
        {"windows", {{"installMode", "passive"}}},
    };
    return plugins;
}

// The shell's global interface script, then one script per plugin in this
// order ("global-shortcut" and "log" are carried for the page although no
// such plugin answers).
std::vector<std::string> global_scripts() {
    std::vector<std::string> out;
    for (std::string_view name : {"global", "clipboard-manager", "deep-link", "dialog", "fs", "global-shortcut", "http",
                                  "log", "notification", "opener", "os", "process", "shell", "store", "stronghold",
                                  "updater", "sharesheet", "websocket"}) {
        const std::string_view text = shell::page_scripts::script(name);
        // An empty text is taken to mean that the script does not exist. A name added to the list
        // above therefore needs its script in shell::page_scripts, or building the context panics.
        if (text.empty()) panic("no page script for " + std::string(name));
        out.emplace_back(text);
    }
    return out;
}

}  // namespace

// No step reads a field that another step has set, so their order matters only for which panic
// comes first: the development URL, then the version, then a missing page script.
shell::Context build_generated_context(shell::AssetTable assets) {
    shell::Context ctx;
    shell::Config& c = ctx.config;
    c.product_name = std::string(k_product_name);
    c.program_name = std::string(k_program_name);
    c.version = std::string(k_version);
    c.identifier = std::string(k_identifier);
    c.windows = windows();

    c.security.csp = content_security_policy();
    // With only default-src present, fetch directives such as script-src, img-src and connect-src
    // fall back to 'self', so the development policy does not carry the long source lists of the
    // one above.
    c.security.dev_csp = shell::Csp{{"default-src", {std::string("'self'")}}};
    c.security.exempt_directives = {"style-src"};
    c.security.asset_protocol = {false, {}};
    c.security.capabilities = {"default", "desktop", "dialog", "filesystem-desktop", "store", "stronghold"};

    shell::TrayConfig tray;
    tray.icon_path = "icons/32x32-tray.png";
    tray.icon_as_template = true;
    tray.menu_on_left_click = true;
    tray.show_menu_on_left_click = true;
    tray.title = std::string();
    c.tray = tray;

    auto dev_url = shell::parse_url("http://localhost:1420/");
    // The result is dereferenced just below, so a failed parse has to stop here, where there is an
    // error but no URL.
    if (!dev_url) panic("the development URL does not parse: " + dev_url.error());
    c.build = {*dev_url, "../dist"};
    c.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                      "icons/icon.ico"};
    c.plugins = plugin_settings();
    c.global_page_interface = true;

    // The table is wrapped once in a shared pointer to const, so copies of the context share one
    // Assets object and cannot change it through this pointer.
    ctx.assets = std::make_shared<const shell::Assets>(assets);

    // The same constant supplies the text in the config above and the parsed form in the package
    // information, which keeps the two equal. It must stay a valid semantic version: "0.38.91"
    // parses as major 0, minor 38, patch 91.
    auto version = shell::parse_semver(k_version);
    if (!version) panic("the version does not parse: " + version.error());
    ctx.package = {std::string(k_product_name), *version, "The Quillmark developers",
                   "Quillmark Screenwriting Application", std::string(k_product_name)};

    // The permission checker over the resolved capability tables.
    ctx.acl = std::make_shared<shell::acl::TableAcl>();
    ctx.default_window_icon = window_icon();
    ctx.tray_icon = tray_icon();
    ctx.global_scripts = global_scripts();
    return ctx;
}

}  // namespace quill::app_config
