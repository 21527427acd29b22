/*
 * Answers the shell plugin's open command for a few kinds of address and refuses the commands that
 * would run programs. The address is parsed and checked by openable, and its standard form, not
 * the page's text, goes to the default handler.
 */
#include <array>

#include "net/url.hpp"
#include "shell/plugins/default_handler.hpp"
#include "shell/plugins/opener_plugin.hpp"

namespace shell::plugins {
namespace {

// The kinds of address the page may hand the desktop: mail, telephone and
// web pages. The address must be one the standard reads, and goes on in
// that reading.
std::optional<std::string> openable(const std::string& address) {
    auto parsed = quill::net::parse_url(address);
    if (!parsed) return std::nullopt;
    if (parsed->scheme == "mailto" || parsed->scheme == "tel") return parsed->href();
    // Web addresses must also name a host; the mail and telephone ones above have none to check.
    if ((parsed->scheme == "http" || parsed->scheme == "https") && !parsed->host_text().empty()) return parsed->href();
    return std::nullopt;
}

}  // namespace

PluginResult ShellPlugin::call(const PluginCall& c) {
    if (c.command == "open") {
        auto path = quill::take_arg<std::string>(c.payload, c.command, "path");
        if (!path) return error(path.error());
        auto with = quill::take_arg<std::optional<std::string>>(c.payload, c.command, "with");
        if (!with) return error(with.error());
        // Any chosen program is refused before the address is even looked at.
        if (*with) return error("opening with a chosen program is not supported: the desktop's default handler opens it");
        auto address = openable(*path);
        if (!address) return error("shell open only opens mailto:, tel:, http: and https: addresses: " + *path);
        if (auto opened = open_with_default_handler(*address); !opened) return error(opened.error());
        return reply(nullptr);
    }
    // These names are claimed so that the page reads why they fail; other unknown commands fall
    // through to not_mine.
    constexpr std::array<std::string_view, 4> k_programs = {"execute", "spawn", "kill", "stdin_write"};
    for (auto name : k_programs)
        if (c.command == name)
            return error(std::string(name) + " is not available: the shell plugin runs no programs for the page");
    return not_mine();
}

}  // namespace shell::plugins
