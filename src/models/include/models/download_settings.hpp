// Settings of model-file downloads: which hosts are the public model hub and
// the maker's site, the time limits of a transfer, the CA bundle and the name
// resolver. One process-wide record; a transfer takes a copy when it starts,
// so a change reaches the next transfer, never a running one.
//
// Thread-safe.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "net/ip_address.hpp"

namespace quill::models {

// The addresses of a host name, in the resolver's order, or the resolver's
// own error text.
using Resolver = std::function<Result<std::vector<net::IpAddress>>(const std::string& host)>;

struct DownloadSettings {
    // The public model hub (its subdomains too) and the maker's site (that
    // host exactly).
    std::string hub_host = "huggingface.co";
    std::string site_host = "quillmark.app";

    std::chrono::milliseconds connect_timeout{30'000};
    // How long a sent request may wait for the reply's headers, and a body
    // for its next chunk.
    std::chrono::milliseconds header_timeout{60'000};
    std::chrono::milliseconds stall_limit{60'000};

    // Certificates to trust instead of the system's store (tests).
    std::optional<std::filesystem::path> ca_file;
    // Name resolution; empty means the system's resolver.
    Resolver resolver;
};

DownloadSettings download_settings();
void set_download_settings(DownloadSettings settings);

// The system's resolver (getaddrinfo), addresses in its order, duplicates
// dropped. Fails with the resolver's text.
Result<std::vector<net::IpAddress>> system_resolve(const std::string& host);

}  // namespace quill::models
