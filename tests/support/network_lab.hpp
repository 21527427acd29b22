// The parts every network lab of the tests shares: a private network
// namespace for the test process, a CA and server certificate made for the
// run, a server program started there that prints "ready" once it listens,
// and the JSON-lines log of the requests it answered. The labs themselves
// (the download tests' two namespaces, the http plugin's loopback addresses)
// lay out their addresses and choose their server on top of these.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "core/strict_json.hpp"

namespace quill::testing {

// Runs a program (argv, no shell) and gives its output (stdout and stderr),
// or what went wrong.
Result<std::string> run_program(const std::vector<std::string>& argv);
Status run_programs(const std::vector<std::vector<std::string>>& commands);

// Moves the test process into a network namespace of its own with its
// loopback device up: nothing it sends leaves the machine. Only before any
// thread starts: a thread made earlier would stay on the real network, so
// that is checked too.
Status enter_private_network();

// "ca.pem" (`ca_name` as its subject), "server.pem" and "server.key" in
// `dir`, the server's certificate for `server_name` and the alternative
// names given as "DNS:..." and "IP:..." items.
Status make_test_certificates(const std::filesystem::path& dir, const std::string& ca_name,
                              const std::string& server_name, const std::vector<std::string>& alt_names);

// Starts `argv` with its output on a pipe and waits (up to 30 s) for its
// first line, which must start with "ready"; `name` names it in the error.
Result<pid_t> start_ready_server(const std::string& name, const std::vector<std::string>& argv);
void stop_server(pid_t& pid);

// The server's log: one JSON object per answered request.
class RequestLog {
public:
    void open(std::filesystem::path path);
    std::vector<json::Json> read() const;
    void clear() const;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

}  // namespace quill::testing
