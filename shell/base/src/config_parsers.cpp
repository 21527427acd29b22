/*
 * Turns configuration text into a URL or a version, or into an error message that quotes the text.
 * The URL reader lets the general parser split the text, then narrows what passes: a host is
 * required, and a user name or password is refused. Path, query and fragment end up joined in one
 * string. The version reader cuts the optional tails off first and reads the remaining numbers
 * through a shared digit reader.
 */
#include <charconv>

#include "shell/config.hpp"

#include "net/url.hpp"

namespace shell {
namespace {

// The whole part must be digits without a leading zero: "0" passes, "01" and an empty part fail.
// from_chars also reports a value beyond 64 bits, and the end check refuses trailing text such as
// "1a".
quill::Result<std::uint64_t> number(std::string_view part, std::string_view what) {
    if (part.empty() || (part.size() > 1 && part[0] == '0')) return quill::fail("invalid " + std::string(what));
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), n);
    if (ec != std::errc() || end != part.data() + part.size()) return quill::fail("invalid " + std::string(what));
    return n;
}

}  // namespace

quill::Result<Url> parse_url(std::string_view text) {
    const auto failure = [text](std::string_view reason) {
        return quill::fail(std::string(reason) + " in URL: " + std::string(text));
    };
    // The configuration writes its URLs out whole, authority included; a
    // text without "://" is a reference the parser would need a base for.
    const auto sep = text.find("://");
    if (sep == std::string_view::npos || sep == 0) return quill::fail("relative URL without a base: " + std::string(text));
    auto parsed = quill::net::parse_url(text);
    if (!parsed) {
        const std::string& why = parsed.error();
        // With "://" in the text the parser finds no scheme only when the
        // part before it is not one ("1http://", "ht tp://").
        if (why == "relative URL without a base") return failure("invalid scheme");
        if (why == "invalid port number") return failure("invalid port number");
        if (why == "empty host") return failure("empty host");
        return failure("invalid host");
    }
    const quill::net::Url& url = *parsed;
    if (url.scheme.size() != sep) return failure("invalid scheme");
    if (!url.has_host() || url.host.empty()) return failure("empty host");
    if (!url.username.empty() || !url.password.empty()) return failure("invalid host");
    Url out;
    out.scheme = url.scheme;
    out.host = url.host;
    out.port = url.port;
    for (const auto& segment : url.path) out.path += "/" + segment;
    if (out.path.empty()) out.path = "/";
    if (url.query) out.path += "?" + *url.query;
    if (url.fragment) out.path += "#" + *url.fragment;
    return out;
}

quill::Result<SemVer> parse_semver(std::string_view text) {
    SemVer v;
    std::string_view core = text;
    // Build metadata is cut off first because it may hold a dash itself: "1.2.3+a-b" has the build
    // "a-b" and no pre-release.
    if (auto plus = core.find('+'); plus != std::string_view::npos) {
        v.build = std::string(core.substr(plus + 1));
        core = core.substr(0, plus);
        if (v.build.empty()) return quill::fail("empty build metadata in version " + std::string(text));
    }
    if (auto dash = core.find('-'); dash != std::string_view::npos) {
        v.pre = std::string(core.substr(dash + 1));
        core = core.substr(0, dash);
        if (v.pre.empty()) return quill::fail("empty pre-release in version " + std::string(text));
    }
    std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
    for (int i = 0; i < 3; ++i) {
        const auto dot = core.find('.');
        if ((i < 2) != (dot != std::string_view::npos)) return quill::fail("invalid version " + std::string(text));
        auto n = number(core.substr(0, dot), "version " + std::string(text));
        if (!n) return quill::fail(n.error());
        *parts[i] = *n;
        core = dot == std::string_view::npos ? std::string_view() : core.substr(dot + 1);
    }
    return v;
}

}  // namespace shell
