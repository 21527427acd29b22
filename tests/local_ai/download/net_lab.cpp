/*
 * Builds a sealed network for download tests: the process moves into a network namespace of its
 * own, a second one holds a scripted HTTPS server, and a veth pair joins them. start() does this
 * in a fixed order, from namespaces and links through certificates to the server, and stops at the
 * first failure with the cause in reason_. The resolver from settings() answers from a fixed table
 * and notes the names asked, while requests() reads the server's log. stop() takes down whatever
 * part of this was reached.
 */
#include "net_lab.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#ifndef QUILL_SCRIPTED_SERVER
#error "QUILL_SCRIPTED_SERVER must name the scripted server script"
#endif

namespace quill::testing {

namespace fs = std::filesystem;

namespace {

// The names live outside NetLab because the resolver lambda captures nothing, so copies of the
// settings and resolved_names() all reach the same list.
std::mutex resolved_mutex;
std::vector<std::string> resolved;  // guarded by resolved_mutex

// Call it straight after the failing call, before anything else can change errno.
std::string errno_text(const std::string& what) { return what + ": " + std::strerror(errno); }

// fork + exec with stdout and stderr captured.
Result<std::string> run_capture(const std::vector<std::string>& argv) {
    // O_CLOEXEC closes both pipe ends at exec, but the copies dup2 puts on 1 and 2 lack the flag
    // and stay open for the command.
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
        // If exec fails, 127 reaches the parent as a failed command. _exit leaves the exit
        // handlers and buffers copied from the parent alone.
        _exit(127);
    }
    // While the parent held its own write end, the read loop below would never see end of file.
    close(out[1]);
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = read(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
    // Reading to the end comes before waitpid, since a command that fills the pipe would block and
    // never exit.
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    std::string line;
    for (const auto& a : argv) line += a + " ";
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return fail(line + "failed: " + text);
    return text;
}

Status run_all(const std::vector<std::vector<std::string>>& commands) {
    for (const auto& c : commands)
        if (auto r = run_capture(c); !r) return fail(r.error());
    return {};
}

std::string net_ns_of(const std::string& task) {
    // The link's text names the namespace by its inode, in the form net:[number], so equal strings
    // mean the same namespace. readlink adds no terminator, hence the length from n. An unreadable
    // link gives an empty string.
    char link[256] = {};
    ssize_t n = readlink((task + "/ns/net").c_str(), link, sizeof link - 1);
    return n > 0 ? std::string(link, static_cast<std::size_t>(n)) : std::string();
}

// Every thread of this process must be in the private namespace, or a
// thread made earlier could reach the machine's real network.
Status all_threads_in(const std::string& ns) {
    // unshare moves only the thread that calls it, so threads already running stay in the old
    // namespace and have to be looked for one by one.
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

// Namespaces that a crashed run of this test left behind.
void remove_stale_namespaces() {
    DIR* dir = opendir("/run/netns");
    if (!dir) return;
    std::vector<std::string> stale;
    while (dirent* e = readdir(dir)) {
        std::string name = e->d_name;
        if (!name.starts_with("qmdl")) continue;
        // The digits after the four-letter prefix are the pid of the run that made it: qmdl1234
        // gives 1234. Other text gives 0 and is passed over.
        int pid = std::atoi(name.c_str() + 4);
        // Signal 0 delivers nothing and only tests for the process. Just ESRCH proves the owner
        // gone, so a namespace of a live run is kept.
        if (pid > 0 && kill(pid, 0) != 0 && errno == ESRCH) stale.push_back(name);
    }
    closedir(dir);
    for (const auto& name : stale) (void)run_capture({"ip", "netns", "del", name});
}

Status make_certificates(const fs::path& dir) {
    // The temporary stream closes at the end of this statement, so the file is complete before
    // openssl reads it. The names cover the resolver's table, with cdn.hub.test matched by the
    // wildcard.
    std::ofstream(dir / "ext.cnf") << "basicConstraints=CA:FALSE\n"
                                      "keyUsage=digitalSignature\n"
                                      "extendedKeyUsage=serverAuth\n"
                                      "subjectAltName=DNS:hub.test,DNS:*.hub.test,DNS:cdn.test,DNS:other.test,"
                                      "DNS:site.test,DNS:inside.test,DNS:mixed.test,DNS:loop.test,DNS:localhost,"
                                      "IP:203.0.113.10,IP:203.0.113.11,IP:10.77.0.10,IP:127.0.0.1,IP:::1\n";
    const std::string d = dir.string() + "/";
    // The order matters: the last command signs server.csr with the CA key and certificate made by
    // the first. -nodes leaves the keys without a passphrase, so nothing prompts.
    return run_all({
        {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
         d + "ca.key", "-out", d + "ca.pem", "-days", "2", "-subj", "/CN=Quillmark download test CA", "-addext",
         "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"},
        {"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
         d + "server.key", "-out", d + "server.csr", "-subj", "/CN=hub.test"},
        {"openssl", "x509", "-req", "-in", d + "server.csr", "-CA", d + "ca.pem", "-CAkey", d + "ca.key",
         "-CAcreateserial", "-out", d + "server.pem", "-days", "2", "-extfile", d + "ext.cnf"},
    });
}

}  // namespace

Result<std::string> run_program(const std::vector<std::string>& argv) { return run_capture(argv); }

std::string pattern_bytes(std::size_t size, unsigned seed) {
    std::string out(size, '\0');
    // A zero state would stay zero through every shift and xor, so seed + 1 keeps seed 0 from
    // giving only zero bytes.
    std::uint64_t x = 0x9e3779b97f4a7c15ull * (seed + 1);
    for (std::size_t i = 0; i < size; ++i) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        // Each byte is the top eight bits of the state. The same seed gives the same bytes, and a
        // shorter size is a prefix of a longer one.
        out[i] = static_cast<char>(x >> 56);
    }
    return out;
}

NetLab& NetLab::get() {
    static NetLab lab;
    return lab;
}

void NetLab::start() {
    auto failed = [&](std::string why) {
        ok_ = false;
        reason_ = "cannot set up the test network: " + why;
    };
    if (geteuid() != 0) return failed("network namespaces need root (run the tests as root)");
    remove_stale_namespaces();
    // This must precede the ip commands: their child processes inherit the new namespace, so the
    // links and addresses below land there and not on the machine.
    if (unshare(CLONE_NEWNET) != 0) return failed(errno_text("unshare(CLONE_NEWNET)"));
    if (auto all = all_threads_in(net_ns_of("/proc/thread-self")); !all) return failed(all.error());

    const std::string pid = std::to_string(getpid());
    ns_name_ = "qmdl" + pid;
    // Interface names hold at most 15 characters. A seven-digit pid gives ten with the prefix and
    // the a or b suffix.
    veth_ = "qd" + pid;
    // mkdtemp writes the final name over the X's, so this has to be a writable array.
    char tmpl[] = "/tmp/quill-netlab-XXXXXX";
    if (!mkdtemp(tmpl)) return failed(errno_text("mkdtemp"));
    root_ = tmpl;
    data_dir_ = root_ / "data";
    log_path_ = root_ / "requests.jsonl";
    ca_file_ = root_ / "ca.pem";
    fs::create_directories(data_dir_);
    std::ofstream(log_path_).close();

    const std::string a = veth_ + "a", b = veth_ + "b";
    // A new namespace starts with its loopback down and no other interface. The a end stays here
    // and b goes to the server's side, in the same two subnets, so no routes need adding.
    auto net = run_all({
        {"ip", "link", "set", "lo", "up"},
        {"ip", "netns", "add", ns_name_},
        {"ip", "link", "add", a, "type", "veth", "peer", "name", b, "netns", ns_name_},
        {"ip", "addr", "add", "203.0.113.1/24", "dev", a},
        {"ip", "addr", "add", "10.77.0.1/24", "dev", a},
        {"ip", "link", "set", a, "up"},
        {"ip", "-n", ns_name_, "addr", "add", "203.0.113.10/24", "dev", b},
        {"ip", "-n", ns_name_, "addr", "add", "203.0.113.11/24", "dev", b},
        {"ip", "-n", ns_name_, "addr", "add", "10.77.0.10/24", "dev", b},
        {"ip", "-n", ns_name_, "link", "set", b, "up"},
        {"ip", "-n", ns_name_, "link", "set", "lo", "up"},
    });
    if (!net) return failed(net.error());
    if (auto certs = make_certificates(root_); !certs) return failed(certs.error());

    const std::string script = QUILL_SCRIPTED_SERVER;
    const std::string cert = (root_ / "server.pem").string(), key = (root_ / "server.key").string();
    const std::string data = data_dir_.string(), log = log_path_.string();
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return failed(errno_text("pipe"));
    pid_t child = fork();
    if (child < 0) return failed(errno_text("fork"));
    if (child == 0) {
        // Only stdout goes to the pipe, for the ready line; the server's stderr stays that of the
        // tests.
        dup2(out[1], 1);
        execlp("ip", "ip", "netns", "exec", ns_name_.c_str(), "/usr/bin/python3", script.c_str(), "--cert",
               cert.c_str(), "--key", key.c_str(), "--data", data.c_str(), "--log", log.c_str(), nullptr);
        _exit(127);
    }
    close(out[1]);
    // Stored before the wait, so stop() can also end a server that never became ready.
    server_pid_ = child;
    pollfd p{out[0], POLLIN, 0};
    std::string line;
    // The 30 seconds apply to each wait, not to the whole start. A server that exits closes the
    // pipe, read returns 0, and the check below reports what it had printed.
    while (line.find('\n') == std::string::npos && poll(&p, 1, 30'000) > 0) {
        char buf[256];
        ssize_t n = read(out[0], buf, sizeof buf);
        if (n <= 0) break;
        line.append(buf, static_cast<std::size_t>(n));
    }
    close(out[0]);
    if (!line.starts_with("ready")) return failed("the scripted HTTPS server did not start: " + line);
    ok_ = true;
    reason_.clear();
}

void NetLab::stop() {
    // The server goes first, because a process inside would keep the namespace alive after its
    // name is deleted. Resetting the pid stops a second call from signalling a reaped process.
    if (server_pid_ > 0) {
        kill(server_pid_, SIGKILL);
        waitpid(server_pid_, nullptr, 0);
        server_pid_ = -1;
    }
    if (!ns_name_.empty()) (void)run_capture({"ip", "netns", "del", ns_name_});
    std::error_code ec;
    if (!root_.empty()) fs::remove_all(root_, ec);
}

download::DownloadSettings NetLab::settings() const {
    download::DownloadSettings s;
    s.hub_host = "hub.test";
    s.site_host = "site.test";
    s.ca_file = ca_file_;
    s.resolver = [](const std::string& name) -> Result<std::vector<net::IpAddress>> {
        {
            std::lock_guard lock(resolved_mutex);
            // Recorded as asked, before the lookup, so unknown names and trailing dots show up
            // too.
            resolved.push_back(name);
        }
        static const std::map<std::string, std::vector<std::string>> table = {
            {"hub.test", {"203.0.113.10"}},   {"cdn.hub.test", {"203.0.113.10"}},
            {"other.test", {"203.0.113.10"}}, {"site.test", {"203.0.113.10"}},
            {"cdn.test", {"203.0.113.11"}},   {"inside.test", {"10.77.0.10"}},
            {"mixed.test", {"10.77.0.10", "203.0.113.11"}}, {"loop.test", {"127.0.0.1"}},
        };
        // A fully qualified hub.test. finds the entry hub.test. The match is otherwise exact,
        // including case.
        std::string key = name;
        while (!key.empty() && key.back() == '.') key.pop_back();
        auto it = table.find(key);
        if (it == table.end()) return fail("failed to lookup address information: Name or service not known");
        std::vector<net::IpAddress> out;
        // The result is dereferenced unchecked, so each table entry must be a valid IP literal.
        for (const auto& a : it->second) out.push_back(*net::parse_ip_literal(a));
        return out;
    };
    return s;
}

std::vector<std::string> NetLab::resolved_names() const {
    std::lock_guard lock(resolved_mutex);
    return resolved;
}

void NetLab::put_file(const std::string& name, const std::string& bytes) const {
    // Replaces a file of the same name. ofstream creates no folders, so a folder within the name
    // must already exist.
    std::ofstream(data_dir_ / name, std::ios::binary) << bytes;
}

std::vector<json::Json> NetLab::requests() const {
    std::ifstream in(log_path_);
    std::vector<json::Json> out;
    std::string line;
    while (std::getline(in, line))
        if (!line.empty()) out.push_back(json::Json::parse(line));
    return out;
}

void NetLab::clear_requests() const {
    // Empties both records, so what requests() and resolved_names() return next comes from after
    // this call.
    std::ofstream(log_path_, std::ios::trunc).close();
    std::lock_guard lock(resolved_mutex);
    resolved.clear();
}

}  // namespace quill::testing
