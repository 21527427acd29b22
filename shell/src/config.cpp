/*
 * Reads URLs and three-part versions from text into structs, or gives an error that quotes the
 * text. Both parsers cut the text at its separators and send the numeric pieces through number,
 * which takes plain decimal digits alone.
 */
#include <charconv>

#include "shell/config.hpp"

namespace shell {
namespace {

bool is_scheme_char(char c, bool first) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
    if (first) return false;
    return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// A leading zero is refused unless the number is "0" itself. from_chars takes no sign for an
// unsigned type and reports overflow through ec, and it must use up the whole part, so "+1", "007"
// and "80a" all fail.
quill::Result<std::uint64_t> number(std::string_view part, std::string_view what) {
    if (part.empty() || (part.size() > 1 && part[0] == '0')) return quill::fail("invalid " + std::string(what));
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), n);
    if (ec != std::errc() || end != part.data() + part.size()) return quill::fail("invalid " + std::string(what));
    return n;
}

}  // namespace

quill::Result<Url> parse_url(std::string_view text) {
    const auto sep = text.find("://");
    if (sep == std::string_view::npos || sep == 0) return quill::fail("relative URL without a base: " + std::string(text));
    Url url;
    for (std::size_t i = 0; i < sep; ++i)
        if (!is_scheme_char(text[i], i == 0)) return quill::fail("invalid scheme in URL: " + std::string(text));
    url.scheme = std::string(text.substr(0, sep));
    std::string_view rest = text.substr(sep + 3);
    const auto slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    // The path keeps everything from the first '/' on, a query included; without a '/' it is "/".
    url.path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
    if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
        auto port = number(authority.substr(colon + 1), "port");
        // number allows 64 bits, so the range is checked before the cast, which would turn 65536
        // into 0.
        if (!port || *port > 65535) return quill::fail("invalid port number in URL: " + std::string(text));
        url.port = static_cast<std::uint16_t>(*port);
        authority = authority.substr(0, colon);
    }
    if (authority.empty()) return quill::fail("empty host in URL: " + std::string(text));
    for (char c : authority)
        if (c == ' ' || c == '@' || c == '#' || c == '?') return quill::fail("invalid host in URL: " + std::string(text));
    url.host = std::string(authority);
    return url;
}

quill::Result<SemVer> parse_semver(std::string_view text) {
    SemVer v;
    std::string_view core = text;
    // The build part is cut off first because it may hold a '-': "1.2.3-rc.1+b-5" gives build
    // "b-5", pre "rc.1" and core "1.2.3".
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
