// A private network for download tests: the test process moves into a fresh
// network namespace of its own (nothing it sends can leave the machine: that
// namespace has no route but a veth pair), creates a second namespace with
// `ip netns`, links the two with veth, and runs the scripted HTTPS server
// there on public-looking TEST-NET addresses (203.0.113.10 and .11) and on a
// private one (10.77.0.10), with a certificate from a CA made for the run.
//
// Host names reach the addresses through the download settings' resolver:
//   hub.test, cdn.hub.test, other.test, site.test  -> 203.0.113.10
//   cdn.test                                       -> 203.0.113.11
//   inside.test                                    -> 10.77.0.10
//   mixed.test                                     -> 10.77.0.10, 203.0.113.11
//   loop.test                                      -> 127.0.0.1
//
// Set up once per test process, before any thread starts; when the machine
// cannot make namespaces (not root, no iproute2), ok() is false and reason()
// says why, and every test that needs the lab fails with it.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "core/strict_json.hpp"
#include "models/download_settings.hpp"
#include "network_lab.hpp"

namespace quill::testing {

class NetLab {
public:
    static NetLab& get();

    bool ok() const { return ok_; }
    const std::string& reason() const { return reason_; }

    // Download settings pointing at the lab: hub "hub.test", site
    // "site.test", the lab's CA, the resolver above. Names it resolved are
    // recorded.
    models::DownloadSettings settings() const;
    std::vector<std::string> resolved_names() const;

    // Writes a file the server serves as https://<host>/f/<name>.
    void put_file(const std::string& name, const std::string& bytes) const;
    const std::filesystem::path& ca_file() const { return ca_file_; }

    // The requests the server saw since the last clear, in order.
    std::vector<json::Json> requests() const;
    void clear_requests() const;

    void start();
    void stop();

private:
    bool ok_ = false;
    std::string reason_ = "the network lab was not started";
    std::filesystem::path root_, data_dir_, ca_file_;
    RequestLog log_;
    std::string ns_name_, veth_;
    pid_t server_pid_ = -1;
};

// Deterministic bytes for test files.
std::string pattern_bytes(std::size_t size, unsigned seed);

}  // namespace quill::testing
