/*
 * Decides where a model download may start and where its redirects may lead. check_download_url
 * judges the first URL against the hub and site hosts, or more loosely when other hosts are
 * allowed; redirect_target_allowed judges a redirect by its host text. Both insist on https, and
 * neither resolves a name.
 */
#include "models/url_policy.hpp"

namespace quill::models {

namespace {

// The dot in the suffix keeps "mylocalhost" from matching. Callers strip trailing dots first.
bool is_localhost_name(std::string_view h) { return h == "localhost" || h.ends_with(".localhost"); }

std::string_view strip_trailing_dots(std::string_view h) {
    while (!h.empty() && h.back() == '.') h.remove_suffix(1);
    return h;
}

}  // namespace

std::string host_key(std::string_view host) {
    std::string out(strip_trailing_dots(host));
    // Folds ASCII letters only, whatever the locale.
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool is_hub_host(std::string_view host, const DownloadSettings& settings) {
    const std::string& hub = settings.hub_host;
    if (host == hub) return true;
    // The byte before the suffix must be a dot: for hub "hub.test", "cdn.hub.test" passes and
    // "myhub.test" does not.
    return host.size() > hub.size() && host.ends_with(hub) && host[host.size() - hub.size() - 1] == '.';
}

Result<net::Url> check_download_url(std::string_view text, bool allow_other_hosts, const DownloadSettings& settings) {
    auto url = net::parse_url(text);
    if (!url) return fail("bad url: " + url.error());
    const std::string host = url->host_text();
    const bool https = url->scheme == "https";
    // Trailing dots name the same host ("localhost." is localhost).
    const std::string_view bare = strip_trailing_dots(host);
    // Other hosts must be real names: localhost and IP literals are left to the hub and site
    // comparison below.
    if (allow_other_hosts && https && !bare.empty() && !is_localhost_name(bare) &&
        url->host_kind != net::HostKind::ipv4 && url->host_kind != net::HostKind::ipv6 && !host.starts_with('['))
        return url;
    if (https && (is_hub_host(host, settings) || host == settings.site_host)) return url;
    return fail("model downloads are restricted to " + settings.hub_host + " (got " + host + ")");
}

bool redirect_target_allowed(const net::Url& url, bool custom) {
    if (url.scheme != "https") return false;
    const std::string host = url.host_text();
    const std::string_view h = strip_trailing_dots(host);
    if (h.empty() || is_localhost_name(h)) return false;
    // Brackets are removed because the literal parser is given the bare address.
    std::string_view literal = host;
    while (literal.starts_with('[')) literal.remove_prefix(1);
    while (literal.ends_with(']')) literal.remove_suffix(1);
    auto ip = net::parse_ip_literal(literal);
    if (!ip) return true;  // a host name: its addresses are filtered when it is resolved
    // A custom download may not be redirected to an IP literal, even a public one.
    if (custom) return false;
    return !net::is_non_public_address(*ip);
}

// On success the flag comes back unchanged; when it is false, any model id passes.
Result<bool> check_custom_host_permission(std::string_view model_id, bool custom) {
    if (custom && !model_id.starts_with("custom-"))
        return fail("only a model you added can download from another host: " + std::string(model_id));
    return custom;
}

}  // namespace quill::models
