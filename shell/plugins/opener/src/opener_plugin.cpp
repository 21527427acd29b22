/*
 * Carries out the opener commands: opening a URL in the default handler and showing a file in its
 * folder. A URL passes the argument checks, then the call's scope, then the parser, and only then
 * reaches the handler. Failures come back as error replies, and commands not known here as
 * not_mine.
 */
#include "shell/plugins/opener_plugin.hpp"

#include "net/url.hpp"
#include "shell/plugins/default_handler.hpp"
#include "shell/plugins/file_manager.hpp"
#include "shell/scope/configured_scope.hpp"

namespace shell::plugins {
namespace {

// Returns the refusal text, or nothing when the call may go on. A `with` of the wrong type is
// refused too, with the argument's own error.
std::optional<std::string> chosen_program_refused(const PluginCall& c) {
    auto with = quill::take_arg<std::optional<std::string>>(c.payload, c.command, "with");
    if (!with) return with.error();
    if (*with) return "opening with a chosen program is not supported: the desktop's default handler opens it";
    return std::nullopt;
}

PluginResult open_url(const PluginCall& c) {
    auto url = quill::take_arg<std::string>(c.payload, c.command, "url");
    if (!url) return error(url.error());
    if (auto refused = chosen_program_refused(c)) return error(*refused);
    if (auto allowed = scope::check_open_url(scope::ConfiguredUrlScope(c.scopes), *url); !allowed)
        return error(allowed.error());
    // The scope matched the URL as the standard reads it; that reading is
    // what the handler gets, so no other reader can see another host.
    auto parsed = quill::net::parse_url(*url);
    // A URL that cannot be parsed gets the wording of a scope refusal.
    if (!parsed) return error("Not allowed to open url " + *url);
    if (auto opened = open_with_default_handler(parsed->href()); !opened) return error(opened.error());
    return reply(nullptr);
}

PluginResult reveal_item(const PluginCall& c) {
    auto path = quill::take_arg<std::string>(c.payload, c.command, "path");
    if (!path) return error(path.error());
    if (auto shown = reveal_in_file_manager(*path); !shown) return error(shown.error());
    return reply(nullptr);
}

}  // namespace

PluginResult OpenerPlugin::call(const PluginCall& c) {
    if (c.command == "open_url") return open_url(c);
    // Success answers null whether the file manager showed the item or its folder was opened; the
    // page is not told which.
    if (c.command == "reveal_item_in_dir") return reveal_item(c);
    if (c.command == "open_path") return error("opening paths is not available to the page");
    return not_mine();
}

}  // namespace shell::plugins
