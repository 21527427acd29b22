/*
 * Sets up a lab for network tests on Linux by driving outside programs through fork and exec.
 * Commands that finish have their output collected and their exit status checked, while a server
 * is left running once its first line begins with "ready". The private network has to be entered
 * before other threads exist and before a server is started, because a child inherits the
 * namespace of the thread that forks it. Failures come back as results carrying the system's or
 * the program's own text.
 */
#include "network_lab.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

namespace quill::testing {
namespace fs = std::filesystem;

namespace {

std::string errno_text(const std::string& what) { return what + ": " + std::strerror(errno); }

// The link reads like "net:[4026531992]", and two tasks share a namespace when these texts are
// equal. An unreadable link gives an empty string.
std::string net_ns_of(const std::string& task) {
    char link[256] = {};
    const ssize_t n = readlink((task + "/ns/net").c_str(), link, sizeof link - 1);
    return n > 0 ? std::string(link, static_cast<std::size_t>(n)) : std::string();
}

// Compares each entry of the task folder with `ns`; if several threads differ, the error names the
// last one found.
Status all_threads_in(const std::string& ns) {
    DIR* dir = opendir("/proc/self/task");
    if (!dir) return fail(errno_text("open /proc/self/task"));
    std::string stray;
    while (dirent* e = readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        if (net_ns_of(std::string("/proc/self/task/") + e->d_name) != ns) stray = e->d_name;
    }
    closedir(dir);
    if (!stray.empty()) return fail("thread " + stray + " started before the test's network namespace");
    return {};
}

[[noreturn]] void exec_argv(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    // Reached only when exec fails. _exit skips the exit handlers and stdio buffers copied from
    // the parent, and 127 is the shell's code for a command not found.
    _exit(127);
}

}  // namespace

Result<std::string> run_program(const std::vector<std::string>& argv) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return fail(errno_text("pipe"));
    const pid_t pid = fork();
    if (pid < 0) return fail(errno_text("fork"));
    if (pid == 0) {
        // The copies made by dup2 lack the close-on-exec flag, so they survive exec while the
        // pipe's original descriptors close.
        dup2(out[1], 1);
        dup2(out[1], 2);
        exec_argv(argv);
    }
    // Without this the parent would itself hold a write end, and the read loop would never see the
    // end of the output.
    close(out[1]);
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = read(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
    close(out[0]);
    int status = 0;
    // Waiting comes after the output is drained, since a child blocked on a full pipe would never
    // exit.
    waitpid(pid, &status, 0);
    std::string line;
    for (const auto& a : argv) line += a + " ";
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return fail(line + "failed: " + text);
    return text;
}

// Stops at the first failure, so later commands can rely on the files of earlier ones.
Status run_programs(const std::vector<std::vector<std::string>>& commands) {
    for (const auto& c : commands)
        if (auto r = run_program(c); !r) return fail(r.error());
    return {};
}

Status enter_private_network() {
    if (geteuid() != 0) return fail("network namespaces need root (run the tests as root)");
    if (unshare(CLONE_NEWNET) != 0) return fail(errno_text("unshare(CLONE_NEWNET)"));
    // unshare moves only the calling thread, so its namespace is the one the others are measured
    // against.
    if (auto all = all_threads_in(net_ns_of("/proc/thread-self")); !all) return all;
    return run_programs({{"ip", "link", "set", "lo", "up"}});
}

Status make_test_certificates(const fs::path& dir, const std::string& ca_name, const std::string& server_name,
                              const std::vector<std::string>& alt_names) {
    std::string names;
    for (const auto& n : alt_names) names += (names.empty() ? "" : ",") + n;
    // The temporary stream closes at the end of this statement, so the file is complete before
    // openssl reads it.
    std::ofstream(dir / "ext.cnf") << "basicConstraints=CA:FALSE\n"
                                      "keyUsage=digitalSignature\n"
                                      "extendedKeyUsage=serverAuth\n"
                                      "subjectAltName="
                                   << names << "\n";
    const std::string d = dir.string() + "/";
    return run_programs({
        {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
         d + "ca.key", "-out", d + "ca.pem", "-days", "2", "-subj", "/CN=" + ca_name, "-addext",
         "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"},
        {"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
         d + "server.key", "-out", d + "server.csr", "-subj", "/CN=" + server_name},
        {"openssl", "x509", "-req", "-in", d + "server.csr", "-CA", d + "ca.pem", "-CAkey", d + "ca.key",
         "-CAcreateserial", "-out", d + "server.pem", "-days", "2", "-extfile", d + "ext.cnf"},
    });
}

Result<pid_t> start_ready_server(const std::string& name, const std::vector<std::string>& argv) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return fail(errno_text("pipe"));
    const pid_t child = fork();
    if (child < 0) return fail(errno_text("fork"));
    if (child == 0) {
        dup2(out[1], 1);
        exec_argv(argv);
    }
    close(out[1]);
    pollfd p{out[0], POLLIN, 0};
    std::string line;
    // A server that exits early also wakes poll; read then returns 0 and the loop ends without
    // waiting out the time limit.
    while (line.find('\n') == std::string::npos && poll(&p, 1, 30'000) > 0) {
        char buf[256];
        const ssize_t n = read(out[0], buf, sizeof buf);
        if (n <= 0) break;
        line.append(buf, static_cast<std::size_t>(n));
    }
    close(out[0]);
    if (!line.starts_with("ready")) {
        pid_t pid = child;
        stop_server(pid);
        return fail(name + " did not start: " + line);
    }
    return child;
}

void stop_server(pid_t& pid) {
    // kill takes 0 as the caller's process group and -1 as every process it may signal, so neither
    // may get through. Setting -1 below makes a second stop harmless.
    if (pid <= 0) return;
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    pid = -1;
}

void RequestLog::open(fs::path path) {
    path_ = std::move(path);
    // Creates the file, or empties one left there, so reading before the first request gives an
    // empty list.
    std::ofstream(path_).close();
}

std::vector<json::Json> RequestLog::read() const {
    std::ifstream in(path_);
    std::vector<json::Json> out;
    std::string line;
    while (std::getline(in, line))
        if (!line.empty()) out.push_back(json::Json::parse(line));
    return out;
}

void RequestLog::clear() const { std::ofstream(path_, std::ios::trunc).close(); }

}  // namespace quill::testing
