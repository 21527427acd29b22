// Which URLs and hosts a model file may come from: over HTTPS from the hub
// host (or a subdomain) or exactly the site host; for a model the user added
// from any HTTPS host name that is not this computer; never from an address
// on this computer or a private network (the transfer's resolver filters
// host names, these rules judge IP literals).
//
// Pure functions over a settings copy; thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "core/result.hpp"
#include "models/download_settings.hpp"
#include "net/url.hpp"

namespace quill::models {

// The parsed URL, or "bad url: <fault>" / "model downloads are restricted to
// <hub> (got <host>)".
Result<net::Url> check_download_url(std::string_view url, bool allow_other_hosts, const DownloadSettings& settings);

// The hub host itself or a name ending in "." + the hub host.
bool is_hub_host(std::string_view host, const DownloadSettings& settings);

// Whether a redirect to `url` may be followed.
bool redirect_target_allowed(const net::Url& url, bool custom);

// The host without trailing dots, in ASCII lower case.
std::string host_key(std::string_view host);

// `custom` back, or "only a model you added can download from another host:
// <id>" when custom is set for an id without the "custom-" prefix.
Result<bool> check_custom_host_permission(std::string_view model_id, bool custom);

}  // namespace quill::models
