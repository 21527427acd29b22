/*
 * Turns launch arguments into a list of accepted links and turns the configured schemes into calls
 * on the desktop entry. Both paths start from the plugin settings, which are read again on every
 * call. A later launch that carries links stores them under the mutex and then emits them; until
 * that happens, current() works the links out from the first launch's arguments. Page commands
 * that touch the desktop go through the scheme check first and handler() second.
 */
#include "shell/plugins/deep_link.hpp"

#include <glib.h>

#include <algorithm>

#include "core/utf8.hpp"
#include "net/url.hpp"
#include "shell/app_handle.hpp"

namespace shell::plugins {
namespace fs = std::filesystem;

namespace {

fs::path own_program() {
    // With an error code the read does not throw; a failure becomes an empty path, which handler()
    // tests for.
    std::error_code ec;
    fs::path p = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::path() : p;
}

bool same_scheme(std::string_view a, std::string_view b) {
    // The sizes are compared first because the views need not end in a null byte and a prefix must
    // not match: "quill" is not "quillmark", while "QuillMark" is.
    return a.size() == b.size() && g_ascii_strncasecmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

std::vector<std::string> desktop_schemes(const Json& settings) {
    std::vector<std::string> out;
    if (!settings.is_object()) return out;
    auto desktop = settings.find("desktop");
    if (desktop == settings.end() || !desktop->is_object()) return out;
    auto schemes = desktop->find("schemes");
    if (schemes == desktop->end()) return out;
    // A single text counts as a list of one. In a list, members that are not texts are skipped and
    // the rest still count.
    if (schemes->is_string()) out.push_back(schemes->get<std::string>());
    if (schemes->is_array())
        for (const auto& s : *schemes)
            if (s.is_string()) out.push_back(s.get<std::string>());
    return out;
}

std::vector<std::string> deep_links(const std::vector<std::string>& args, const std::vector<std::string>& schemes) {
    std::vector<std::string> out;
    for (const auto& arg : args) {
        const auto colon = arg.find(':');
        // Without a colon there is no scheme, and a colon at 0 would give an empty one.
        if (colon == std::string::npos || colon == 0) continue;
        const std::string_view scheme(arg.data(), colon);
        if (!std::any_of(schemes.begin(), schemes.end(), [&](const auto& s) { return same_scheme(s, scheme); }))
            continue;
        // A URL never holds raw white space or control bytes.
        if (std::any_of(arg.begin(), arg.end(), [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f; }))
            continue;
        // The control byte test above also rejects a null byte, so c_str() shows GLib the whole
        // argument.
        if (!g_uri_is_valid(arg.c_str(), G_URI_FLAGS_NONE, nullptr)) continue;
        // The page reads the link as a browser does; GLib lets through some
        // hosts that parser refuses (`.[x` is one).
        if (!quill::is_valid_utf8(arg) || !quill::net::parse_url(arg)) continue;
        out.push_back(arg);
    }
    return out;
}

DeepLinkPlugin::DeepLinkPlugin(DeepLinkOptions options) : options_(std::move(options)) {}

quill::Result<DesktopHandler> DeepLinkPlugin::handler() const {
    // Works on a copy, so a folder or program path filled in below is looked up afresh on the next
    // call and options_ stays constant.
    DesktopHandler h{options_.applications_dir, options_.desktop_id, options_.app_name, options_.program};
    if (h.applications_dir.empty()) {
        auto dir = user_applications_dir();
        if (!dir) return quill::fail("neither XDG_DATA_HOME nor HOME names a folder");
        h.applications_dir = *dir;
    }
    if (h.program.empty()) h.program = own_program();
    if (h.program.empty()) return quill::fail("cannot find this program's path");
    return h;
}

std::vector<std::string> DeepLinkPlugin::schemes(AppHandle& app) const {
    return desktop_schemes(app.plugin_settings(k_deep_link_plugin));
}

quill::Result<DeepLinkPlugin::Registration> DeepLinkPlugin::registration(AppHandle& app) const {
    auto all = schemes(app);
    // Leaving before handler() lets an application without schemes succeed even where no
    // applications folder can be found.
    if (all.empty()) return Registration{};
    auto h = handler();
    if (!h) return quill::fail(h.error());
    return Registration{std::move(*h), std::move(all)};
}

quill::Status DeepLinkPlugin::register_all(AppHandle& app) {
    auto r = registration(app);
    if (!r) return quill::fail(r.error());
    if (r->schemes.empty()) return {};
    return register_schemes(r->handler, r->schemes);
}

bool DeepLinkPlugin::handle_launch(AppHandle& app, const std::vector<std::string>& args) {
    // Drops the program path. With no arguments or just one, both iterators are end() and the list
    // is empty; begin() + 1 on an empty vector would be invalid.
    std::vector<std::string> links =
        deep_links(std::vector<std::string>(args.size() > 1 ? args.begin() + 1 : args.end(), args.end()), schemes(app));
    if (links.empty()) return false;
    {
        // The lock covers only the store and is released before the event goes out, so a call to
        // current() need not wait for the delivery. The links are copied because the event still
        // needs them.
        std::lock_guard lock(mutex_);
        current_ = links;
    }
    return app.events().emit_all(k_deep_link_event, Json(links));
}

std::optional<std::vector<std::string>> DeepLinkPlugin::current(AppHandle& app) {
    {
        std::lock_guard lock(mutex_);
        // Once a later launch has brought links, the first launch's arguments are no longer looked
        // at.
        if (current_) return current_;
    }
    const auto& args = options_.launch_args;
    auto links = deep_links(std::vector<std::string>(args.size() > 1 ? args.begin() + 1 : args.end(), args.end()),
                            schemes(app));
    if (links.empty()) return std::nullopt;
    return links;
}

PluginResult DeepLinkPlugin::call(const PluginCall& c) {
    const std::string_view cmd = c.command;
    if (cmd == "get_current") {
        auto links = current(c.app);
        return reply(links ? Json(*links) : Json(nullptr));
    }
    if (cmd != "is_registered" && cmd != "register" && cmd != "unregister") return not_mine();
    auto protocol = quill::take_arg<std::string>(c.payload, cmd, "protocol");
    if (!protocol) return error(protocol.error());
    const auto configured = schemes(c.app);
    // This comparison is exact, unlike the one for links: with "quillmark" configured, a page
    // asking for "Quillmark" is refused. It runs before any file is read or program started.
    if (std::find(configured.begin(), configured.end(), *protocol) == configured.end())
        return error("the scheme " + *protocol + " is not one of the application's");
    auto h = handler();
    if (!h) return error(h.error());
    if (cmd == "is_registered") {
        auto yes = scheme_registered(*h, *protocol);
        if (!yes) return error(yes.error());
        return reply(Json(*yes));
    }
    auto done = cmd == "register" ? register_schemes(*h, {*protocol}) : unregister_scheme(*h, *protocol);
    if (!done) return error(done.error());
    return reply(Json(nullptr));
}

}  // namespace shell::plugins
