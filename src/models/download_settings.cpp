/*
 * Holds the process-wide download settings behind a mutex and looks up host names through the
 * system. Settings go in and out by value, so a download that has taken its copy is not changed by
 * a later update. The lookup is separate from them and returns each address once.
 */
#include "models/download_settings.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>

namespace quill::models {

namespace {
std::mutex settings_mutex;
// Returns a reference that is valid to use only while settings_mutex is held.
DownloadSettings& stored() {
    static DownloadSettings settings;  // guarded by settings_mutex
    return settings;
}
}  // namespace

DownloadSettings download_settings() {
    std::lock_guard lock(settings_mutex);
    return stored();
}

void set_download_settings(DownloadSettings settings) {
    std::lock_guard lock(settings_mutex);
    stored() = std::move(settings);
}

Result<std::vector<net::IpAddress>> system_resolve(const std::string& host) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type the system can list each address once per type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    int rc = getaddrinfo(host.c_str(), nullptr, &hints, &found);
    // Freed on every return; on failure the pointer may still be null, and then nothing is called.
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owned(found, &freeaddrinfo);
    if (rc != 0) return fail("failed to lookup address information: " + std::string(gai_strerror(rc)));
    std::vector<net::IpAddress> out;
    for (addrinfo* a = found; a; a = a->ai_next) {
        net::IpAddress ip;
        if (a->ai_family == AF_INET) {
            net::Ipv4 v4;
            // The address is already in network byte order, so its bytes are copied as they stand.
            std::memcpy(v4.data(), &reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr, 4);
            ip = net::IpAddress{v4};
        } else if (a->ai_family == AF_INET6) {
            net::Ipv6 v6;
            std::memcpy(v6.data(), &reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr, 16);
            ip = net::IpAddress{v6};
        } else {
            continue;
        }
        // Keeps the system's order, which is its order of preference, and drops repeats.
        if (std::find(out.begin(), out.end(), ip) == out.end()) out.push_back(ip);
    }
    return out;
}

}  // namespace quill::models
