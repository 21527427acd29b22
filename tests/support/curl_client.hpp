// curl as the HTTP client of the local-server tests: status, headers and
// body of one request.
#pragma once

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "child_run.hpp"

namespace quill::testing {

struct HttpReply {
    int status = 0;                              // 0: no answer (connection refused, reset)
    std::map<std::string, std::string> headers;  // names in lower case; the last of each
    std::string body;
    int curl_exit = -1;
    std::string curl_err;
};

// curl -s -S with `args` (method, headers, data, URL); the reply is read
// from the files curl writes.
inline HttpReply curl(std::vector<std::string> args) {
    namespace fs = std::filesystem;
    static std::atomic<unsigned> counter{0};
    const fs::path dir = fs::temp_directory_path() / ("quill-curl-" + std::to_string(::getpid()) + "-" +
                                                      std::to_string(counter++));
    fs::create_directories(dir);
    const fs::path body = dir / "body", head = dir / "head";
    std::vector<std::string> argv = {"curl", "-s", "-S", "-o", body.string(), "-D", head.string(), "-w",
                                     "%{http_code}"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto run = run_child(argv);
    HttpReply r;
    r.curl_exit = run.exit_code;
    r.curl_err = run.err;
    r.status = std::atoi(run.out.c_str());
    {
        std::ifstream in(body, std::ios::binary);
        std::ostringstream ss;
        ss << in.rdbuf();
        r.body = ss.str();
    }
    std::ifstream hin(head);
    std::string line;
    while (std::getline(hin, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string name = line.substr(0, colon);
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(value.begin());
        r.headers[name] = value;
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
    return r;
}

inline std::string local_url(std::uint16_t port, const std::string& path) {
    return "http://127.0.0.1:" + std::to_string(port) + path;
}

}  // namespace quill::testing
