#include "http_lab.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

#include <gtest/gtest.h>

#ifndef QUILL_LAB_SERVER
#error "QUILL_LAB_SERVER must name the lab server script"
#endif

namespace quill::testing {
namespace fs = std::filesystem;

namespace {
std::string errno_text(const std::string& what) { return what + ": " + std::strerror(errno); }
}  // namespace

Result<std::string> run_argv(const std::vector<std::string>& argv) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return fail(errno_text("pipe"));
    pid_t pid = fork();
    if (pid < 0) return fail(errno_text("fork"));
    if (pid == 0) {
        dup2(out[1], 1);
        dup2(out[1], 2);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    close(out[1]);
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = read(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return fail(argv[0] + " failed: " + text);
    return text;
}

HttpLab& HttpLab::get() {
    static HttpLab lab;
    return lab;
}

void HttpLab::start() {
    auto failed = [&](std::string why) {
        ok_ = false;
        reason_ = "cannot set up the test network: " + why;
    };
    if (geteuid() != 0) return failed("network namespaces need root (run the tests as root)");
    if (unshare(CLONE_NEWNET) != 0) return failed(errno_text("unshare(CLONE_NEWNET)"));
    char tmpl[] = "/tmp/quill-httplab-XXXXXX";
    if (!mkdtemp(tmpl)) return failed(errno_text("mkdtemp"));
    root_ = tmpl;
    log_path_ = root_ / "requests.jsonl";
    ca_file_ = root_ / "ca.pem";
    std::ofstream(log_path_).close();
    for (const auto& cmd : std::vector<std::vector<std::string>>{
             {"ip", "link", "set", "lo", "up"},
             {"ip", "addr", "add", "203.0.113.10/32", "dev", "lo"},
             {"ip", "addr", "add", "203.0.113.11/32", "dev", "lo"},
         })
        if (auto r = run_argv(cmd); !r) return failed(r.error());
    std::ofstream(root_ / "ext.cnf") << "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature\n"
                                        "extendedKeyUsage=serverAuth\n"
                                        "subjectAltName=IP:203.0.113.10,IP:203.0.113.11,IP:127.0.0.1,DNS:localhost\n";
    const std::string d = root_.string() + "/";
    for (const auto& cmd : std::vector<std::vector<std::string>>{
             {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
              "-keyout", d + "ca.key", "-out", d + "ca.pem", "-days", "2", "-subj", "/CN=Quillmark http test CA",
              "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"},
             {"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
              d + "server.key", "-out", d + "server.csr", "-subj", "/CN=203.0.113.10"},
             {"openssl", "x509", "-req", "-in", d + "server.csr", "-CA", d + "ca.pem", "-CAkey", d + "ca.key",
              "-CAcreateserial", "-out", d + "server.pem", "-days", "2", "-extfile", d + "ext.cnf"},
         })
        if (auto r = run_argv(cmd); !r) return failed(r.error());

    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return failed(errno_text("pipe"));
    pid_t child = fork();
    if (child < 0) return failed(errno_text("fork"));
    if (child == 0) {
        dup2(out[1], 1);
        const std::string cert = d + "server.pem", key = d + "server.key", log = log_path_.string();
        execl("/usr/bin/python3", "python3", QUILL_LAB_SERVER, "--cert", cert.c_str(), "--key", key.c_str(), "--log",
              log.c_str(), "https:203.0.113.10:443", "https:203.0.113.10:8443", "https:203.0.113.10:11434",
              "https:203.0.113.11:443", "http:203.0.113.10:80", "http:203.0.113.10:8080", "http:127.0.0.1:80",
              "http:127.0.0.1:8080", "http:127.0.0.1:11434", "http:127.0.0.1:54321", nullptr);
        _exit(127);
    }
    close(out[1]);
    server_pid_ = child;
    pollfd p{out[0], POLLIN, 0};
    std::string line;
    while (line.find('\n') == std::string::npos && poll(&p, 1, 30'000) > 0) {
        char buf[256];
        ssize_t n = read(out[0], buf, sizeof buf);
        if (n <= 0) break;
        line.append(buf, static_cast<std::size_t>(n));
    }
    close(out[0]);
    if (!line.starts_with("ready")) return failed("the lab server did not start: " + line);
    ok_ = true;
    reason_.clear();
}

void HttpLab::stop() {
    if (server_pid_ > 0) {
        kill(server_pid_, SIGKILL);
        waitpid(server_pid_, nullptr, 0);
        server_pid_ = -1;
    }
    std::error_code ec;
    if (!root_.empty()) fs::remove_all(root_, ec);
}

std::vector<json::Json> HttpLab::requests() const {
    std::ifstream in(log_path_);
    std::vector<json::Json> out;
    std::string line;
    while (std::getline(in, line))
        if (!line.empty()) out.push_back(json::Json::parse(line));
    return out;
}

void HttpLab::clear_requests() const { std::ofstream(log_path_, std::ios::trunc).close(); }

namespace {
class LabEnvironment : public ::testing::Environment {
public:
    void SetUp() override { HttpLab::get().start(); }
    void TearDown() override { HttpLab::get().stop(); }
};
[[maybe_unused]] auto* const lab_environment = ::testing::AddGlobalTestEnvironment(new LabEnvironment);
}  // namespace

}  // namespace quill::testing
