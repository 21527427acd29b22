// The WHATWG URL parser (net/url.hpp) on any text, alone and as a reference
// against the bases the application resolves against (the page, an HTTP hop
// whose Location it follows, a file); and any URL it accepts as a base for a
// few references. A parsed URL's text must read back as the same URL: the
// scopes decide on one reading and the clients are handed its text.
#include <array>
#include <string>
#include <string_view>

#include "fuzz_target.hpp"
#include "net/url.hpp"

namespace {

using quill::net::Url;

void check(const Url& url) {
    const std::string href = url.href();
    fuzz::require(href.starts_with(url.href_without_fragment()), "the text without fragment begins the text");
    fuzz::require(!url.port || url.port != quill::net::default_port(url.scheme), "a default port is dropped");
    fuzz::require(url.ip.has_value() == (url.host_kind == quill::net::HostKind::ipv4 ||
                                         url.host_kind == quill::net::HostKind::ipv6),
                  "an address host carries its address");
    auto again = quill::net::parse_url(href);
    fuzz::require(again.has_value(), "a URL's own text parses");
    fuzz::require(again->href() == href, "a URL's own text reads as the same URL");
    fuzz::require(again->host == url.host && again->host_kind == url.host_kind, "and names the same host");
}

const std::array<Url, 3>& bases() {
    static const std::array<Url, 3> b = {
        quill::net::parse_url("quill://localhost/index.html").value(),
        quill::net::parse_url("https://ann:secret@api.example.com:8443/v1/items/?page=2#top").value(),
        quill::net::parse_url("file:///home/ann/Documents/notes.txt").value(),
    };
    return b;
}

constexpr std::array<std::string_view, 6> k_references = {"", "../up?q#f", "//other.example/x", "/abs", "?only", "#f"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto absolute = quill::net::parse_url(text);
    if (absolute) {
        check(*absolute);
        for (auto reference : k_references)
            if (auto joined = quill::net::parse_url(reference, &*absolute)) check(*joined);
    }
    for (const Url& base : bases())
        if (auto joined = quill::net::parse_url(text, &base)) check(*joined);
    return 0;
}
