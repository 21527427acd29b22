/*
 * Builds a small network with an HTTPS server behind it, and download settings that point at that
 * server. start() makes the namespace, the veth pair, the certificates and the server in that
 * order, since each later step uses names or files from an earlier one, and stop() takes them down
 * again. If a step fails, start() records the reason and returns at once with ok_ false. The
 * resolver inside settings() answers from a fixed table and notes the names it was asked for in a
 * list shared by the process, which is why that list has a mutex. Tests clear this list and the
 * server's request log together.
 */
#include "net_lab.hpp"

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <map>
#include <mutex>

#ifndef QUILL_SCRIPTED_SERVER
#error "QUILL_SCRIPTED_SERVER must name the scripted server script"
#endif

namespace quill::testing {

namespace fs = std::filesystem;

namespace {

// The resolver may run on a download's thread while a test reads or clears the list, so each
// access takes this lock.
std::mutex resolved_mutex;
std::vector<std::string> resolved;  // guarded by resolved_mutex

// Namespaces that a crashed run of this test left behind.
void remove_stale_namespaces() {
    DIR* dir = opendir("/run/netns");
    if (!dir) return;
    std::vector<std::string> stale;
    while (dirent* e = readdir(dir)) {
        std::string name = e->d_name;
        if (!name.starts_with("qmdl")) continue;
        int pid = std::atoi(name.c_str() + 4);
        // Signal 0 delivers nothing and only asks whether the process exists. ESRCH means it is
        // gone; another error, such as EPERM, means it still lives, so its namespace stays. For
        // "qmdl4242" the pid is 4242, and a name without digits gives 0 and is skipped.
        if (pid > 0 && kill(pid, 0) != 0 && errno == ESRCH) stale.push_back(name);
    }
    closedir(dir);
    for (const auto& name : stale) (void)run_program({"ip", "netns", "del", name});
}

}  // namespace

std::string pattern_bytes(std::size_t size, unsigned seed) {
    std::string out(size, '\0');
    // The generator is a xorshift, which would stay at zero forever from a zero state. Adding 1
    // keeps seed 0 away from that.
    std::uint64_t x = 0x9e3779b97f4a7c15ull * (seed + 1);
    for (std::size_t i = 0; i < size; ++i) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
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
    if (geteuid() == 0) remove_stale_namespaces();
    if (auto entered = enter_private_network(); !entered) return failed(entered.error());

    const std::string pid = std::to_string(getpid());
    // The pid keeps parallel runs apart and lets remove_stale_namespaces() find the owner. The
    // interface prefix is short because Linux allows 15 characters: "qd4194304a" has 10.
    ns_name_ = "qmdl" + pid;
    veth_ = "qd" + pid;
    char tmpl[] = "/tmp/quill-netlab-XXXXXX";
    if (!mkdtemp(tmpl)) return failed("mkdtemp failed");
    root_ = tmpl;
    data_dir_ = root_ / "data";
    ca_file_ = root_ / "ca.pem";
    fs::create_directories(data_dir_);
    log_.open(root_ / "requests.jsonl");

    const std::string a = veth_ + "a", b = veth_ + "b";
    // The namespace must exist before the veth peer can be created inside it. The "-n" commands
    // then act on the server's side, which holds both public-looking addresses and the private
    // one.
    auto net = run_programs({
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
    if (auto certs = make_test_certificates(
            root_, "Quillmark download test CA", "hub.test",
            {"DNS:hub.test", "DNS:*.hub.test", "DNS:cdn.test", "DNS:other.test", "DNS:site.test", "DNS:inside.test",
             "DNS:mixed.test", "DNS:loop.test", "DNS:localhost", "IP:203.0.113.10", "IP:203.0.113.11",
             "IP:10.77.0.10", "IP:127.0.0.1", "IP:::1"});
        !certs)
        return failed(certs.error());

    const std::string script = QUILL_SCRIPTED_SERVER;
    const std::string cert = (root_ / "server.pem").string(), key = (root_ / "server.key").string();
    auto server = start_ready_server("the scripted HTTPS server", {"ip", "netns", "exec", ns_name_, "/usr/bin/python3", script, "--cert", cert,
                                      "--key", key, "--data", data_dir_.string(), "--log", log_.path().string()});
    if (!server) return failed(server.error());
    server_pid_ = *server;
    // Reached only when the server has reported ready, so ok() never promises a half-built lab.
    ok_ = true;
    reason_.clear();
}

void NetLab::stop() {
    stop_server(server_pid_);
    // An empty name or root means start() failed before it got that far, so there is nothing to
    // remove.
    if (!ns_name_.empty()) (void)run_program({"ip", "netns", "del", ns_name_});
    std::error_code ec;
    if (!root_.empty()) fs::remove_all(root_, ec);
}

models::DownloadSettings NetLab::settings() const {
    models::DownloadSettings s;
    s.hub_host = "hub.test";
    s.site_host = "site.test";
    s.ca_file = ca_file_;
    s.resolver = [](const std::string& name) -> Result<std::vector<net::IpAddress>> {
        {
            std::lock_guard lock(resolved_mutex);
            // Noted before the lookup and exactly as asked, so unknown names and trailing dots
            // show up in resolved_names().
            resolved.push_back(name);
        }
        static const std::map<std::string, std::vector<std::string>> table = {
            {"hub.test", {"203.0.113.10"}},   {"cdn.hub.test", {"203.0.113.10"}},
            {"other.test", {"203.0.113.10"}}, {"site.test", {"203.0.113.10"}},
            {"cdn.test", {"203.0.113.11"}},   {"inside.test", {"10.77.0.10"}},
            {"mixed.test", {"10.77.0.10", "203.0.113.11"}}, {"loop.test", {"127.0.0.1"}},
        };
        // "cdn.test." and "cdn.test" are the same host, so the dots are dropped for the lookup
        // alone.
        std::string key = name;
        while (!key.empty() && key.back() == '.') key.pop_back();
        auto it = table.find(key);
        if (it == table.end()) return fail("failed to lookup address information: Name or service not known");
        std::vector<net::IpAddress> out;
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
    std::ofstream(data_dir_ / name, std::ios::binary) << bytes;
}

std::vector<json::Json> NetLab::requests() const { return log_.read(); }

void NetLab::clear_requests() const {
    log_.clear();
    std::lock_guard lock(resolved_mutex);
    resolved.clear();
}

}  // namespace quill::testing
