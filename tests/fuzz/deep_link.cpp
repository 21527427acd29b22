// The deep links of a launch (shell/plugins/deep_link deep_links) on any
// command line: the arguments a second instance hands over, program path
// first, with the application's own scheme ("quillmark", as its settings
// configure the plugin). Input: the arguments separated by NUL bytes, as
// the kernel lays argv out.
#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "core/strict_json.hpp"
#include "core/utf8.hpp"
#include "fuzz_target.hpp"
#include "net/url.hpp"
#include "shell/invoke.hpp"
#include "shell/plugins/deep_link.hpp"

namespace {

bool has_scheme(std::string_view link, std::string_view scheme) {
    if (link.size() <= scheme.size() || link[scheme.size()] != ':') return false;
    for (std::size_t i = 0; i < scheme.size(); ++i)
        if ((link[i] | 0x20) != scheme[i]) return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::vector<std::string> schemes = shell::plugins::desktop_schemes(
        quill::json::Json::parse(R"({"desktop": {"schemes": ["quillmark"]}})"));
    std::vector<std::string> args{"/usr/bin/quillmark"};
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    for (;;) {
        const auto nul = rest.find('\0');
        args.emplace_back(rest.substr(0, nul));
        if (nul == std::string_view::npos) break;
        rest.remove_prefix(nul + 1);
    }
    // As handle_launch and current() do: the program path is not a link.
    const auto links = shell::plugins::deep_links(std::vector<std::string>(args.begin() + 1, args.end()), schemes);
    fuzz::require(links.size() <= args.size() - 1, "no more links than arguments");
    for (const auto& link : links) {
        fuzz::require(std::find(args.begin() + 1, args.end(), link) != args.end(), "a link is an argument as given");
        fuzz::require(has_scheme(link, "quillmark"), "of the application's scheme");
        fuzz::require(quill::is_valid_utf8(link), "and is text the page can be handed");
        fuzz::require(quill::net::parse_url(link).has_value(), "that the page reads as a URL");
    }
    std::string error;
    fuzz::require(shell::write_json(quill::json::Json(links), &error).has_value(), "get_current can reply the links");
    return 0;
}
