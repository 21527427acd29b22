// A private network for the http plugin's tests: the test process moves into
// a network namespace of its own (nothing it sends leaves it), puts the
// documentation addresses 203.0.113.10 and .11 on its loopback device beside
// 127.0.0.1, and runs lab_server.py there with a certificate from a CA made
// for the run:
//   https 203.0.113.10:443, :8443, :11434   https 203.0.113.11:443
//   http  203.0.113.10:80, :8080            http 127.0.0.1:80, :8080, :11434, :54321
// Set up once per test process before any thread starts; ok() is false with
// the reason when the machine cannot (not root, no iproute2).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "core/strict_json.hpp"
#include "network_lab.hpp"
#include "temp_folder.hpp"

namespace quill::testing {

class HttpLab {
public:
    static HttpLab& get();
    bool ok() const { return ok_; }
    const std::string& reason() const { return reason_; }
    const std::filesystem::path& ca_file() const { return ca_file_; }
    const std::filesystem::path& root() const { return root_; }

    // The requests the server answered since the last clear, in order.
    std::vector<json::Json> requests() const;
    void clear_requests() const;

    void start();
    void stop();

private:
    bool ok_ = false;
    std::string reason_ = "the network lab was not started";
    std::optional<TempFolder> folder_;  // from start to stop
    std::filesystem::path root_, ca_file_;
    RequestLog log_;
    pid_t server_pid_ = -1;
};

// Byte i of the server's /bytes/<n> bodies.
inline unsigned char lab_byte(std::uint64_t i) {
    const std::uint64_t j = i % 65536;
    return static_cast<unsigned char>((j * 7 + (j >> 8)) & 255);
}

}  // namespace quill::testing
