/*
 * Brings up and takes down the single lab that the test process shares. start() works through its
 * steps in order and stops at the first failure, leaving ok() false and that step's message in
 * reason(). The temporary folder ties the steps together: it holds the certificates the server
 * loads and the request log that requests() reads back. A global test environment at the end runs
 * start() before the tests and stop() after them.
 */
#include "http_lab.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#ifndef QUILL_LAB_SERVER
#error "QUILL_LAB_SERVER must name the lab server script"
#endif

namespace quill::testing {
namespace fs = std::filesystem;

HttpLab& HttpLab::get() {
    static HttpLab lab;
    return lab;
}

void HttpLab::start() {
    auto failed = [&](std::string why) {
        ok_ = false;
        reason_ = "cannot set up the test network: " + why;
    };
    // Must come first: the addresses below go on the loopback device of whichever namespace the
    // process is in by then.
    if (auto entered = enter_private_network(); !entered) return failed(entered.error());
    try {
        folder_.emplace("quill-httplab");
    } catch (const std::exception& e) {
        return failed(e.what());
    }
    root_ = folder_->path();
    log_.open(root_ / "requests.jsonl");
    ca_file_ = root_ / "ca.pem";
    if (auto r = run_programs({
            {"ip", "addr", "add", "203.0.113.10/32", "dev", "lo"},
            {"ip", "addr", "add", "203.0.113.11/32", "dev", "lo"},
        });
        !r)
        return failed(r.error());
    // The names cover both https addresses the server listens on, so a client that trusts this CA
    // can verify either.
    if (auto certs = make_test_certificates(root_, "Quillmark http test CA", "203.0.113.10",
                                            {"IP:203.0.113.10", "IP:203.0.113.11", "IP:127.0.0.1", "DNS:localhost"});
        !certs)
        return failed(certs.error());
    const std::string d = root_.string() + "/";
    auto server = start_ready_server("the lab server", {"/usr/bin/python3", QUILL_LAB_SERVER, "--cert", d + "server.pem", "--key",
                                      d + "server.key", "--log", log_.path().string(), "https:203.0.113.10:443",
                                      "https:203.0.113.10:8443", "https:203.0.113.10:11434", "https:203.0.113.11:443",
                                      "http:203.0.113.10:80", "http:203.0.113.10:8080", "http:127.0.0.1:80",
                                      "http:127.0.0.1:8080", "http:127.0.0.1:11434", "http:127.0.0.1:54321"});
    if (!server) return failed(server.error());
    server_pid_ = *server;
    ok_ = true;
    reason_.clear();
}

void HttpLab::stop() {
    // The server goes before the folder that holds its keys and log.
    stop_server(server_pid_);
    folder_.reset();
}

std::vector<json::Json> HttpLab::requests() const { return log_.read(); }

void HttpLab::clear_requests() const { log_.clear(); }

namespace {
class LabEnvironment : public ::testing::Environment {
public:
    void SetUp() override { HttpLab::get().start(); }
    void TearDown() override { HttpLab::get().stop(); }
};
// The initialiser registers the environment before main runs; gtest owns the object and deletes
// it.
[[maybe_unused]] auto* const lab_environment = ::testing::AddGlobalTestEnvironment(new LabEnvironment);
}  // namespace

}  // namespace quill::testing
