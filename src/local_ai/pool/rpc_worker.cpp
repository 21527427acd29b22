// The RPC worker child: lends this computer's devices through the language
// library's RPC server on a loopback port. Only the lending proxy in front
// of it is reachable from the network.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "core/strict_json.hpp"
#include "ggml-backend.h"
#include "local_ai/llama_support.hpp"
#include "local_ai/pool/child.hpp"
#include "local_ai/pool/devices.hpp"
#include "local_ai/pool/pool_address.hpp"
#include "net/socket_owner.hpp"

namespace quill::local_ai::pool {
namespace {

constexpr const char* k_start_server = "ggml_backend_rpc_start_server";
constexpr auto k_listen_poll = std::chrono::milliseconds(10);

// Between the thread that announces the listener and the server's return.
struct Announcement {
    std::mutex mutex;
    bool announced = false;        // guarded by mutex
    bool server_returned = false;  // guarded by mutex
};

std::string startup_line(const std::string& endpoint) {
    json::Json startup = json::Json::object();
    startup["type"] = "listening";
    startup["endpoint"] = endpoint;
    return startup.dump(-1, ' ', false, json::Json::error_handler_t::replace) + "\n";
}

int complain(const std::string& text, int code) {
    const std::string line = "rpc worker: " + text + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    return code;
}

}  // namespace

int run_rpc_worker(const std::string& endpoint, const std::string& cache_dir) {
    ::signal(SIGPIPE, SIG_IGN);
    llama_support::init_backend();

    ggml_backend_reg_t rpc = ggml_backend_reg_by_name("RPC");
    if (!rpc) return complain("this build of Quillmark has no RPC backend (llama.cpp built without GGML_RPC=ON)", 1);
    using StartServer = void (*)(const char*, const char*, size_t, size_t, ggml_backend_dev_t*);
    auto start_server = reinterpret_cast<StartServer>(ggml_backend_reg_get_proc_address(rpc, k_start_server));
    if (!start_server) return complain(std::string("the RPC backend has no ") + k_start_server, 1);

    if (endpoint.find('\0') != std::string::npos || cache_dir.find('\0') != std::string::npos)
        return complain("bad endpoint or cache path", 2);
    std::error_code ec;
    std::filesystem::create_directories(cache_dir, ec);  // the server reports its own trouble
    // The server trusts whoever connects: it must never face the network.
    const auto address = parse_socket_address(endpoint);
    if (!address || !is_loopback(address->ip)) return complain("the endpoint must be a loopback address", 2);

    std::vector<ggml_backend_dev_t> devices = lendable_devices();
    if (devices.empty()) return complain("no device to lend", 1);
    for (ggml_backend_dev_t device : devices) complain("lending " + describe_device(device), 0);

    // The server binds inside the library: the start-up line waits until
    // this process holds the listener, so a port another program took is a
    // failure here and never a worker that announced itself.
    auto announcement = std::make_shared<Announcement>();
    const net::TcpEnd at{address->ip, address->port};
    std::thread([announcement, at, line = startup_line(endpoint)] {
        for (;;) {
            if (auto owner = net::tcp_listener_owner(at); owner && net::process_holds_socket(::getpid(), owner->inode)) {
                std::lock_guard lock(announcement->mutex);
                if (announcement->server_returned) return;
                std::fwrite(line.data(), 1, line.size(), stdout);
                std::fflush(stdout);
                announcement->announced = true;
                return;
            }
            {
                std::lock_guard lock(announcement->mutex);
                if (announcement->server_returned) return;
            }
            std::this_thread::sleep_for(k_listen_poll);
        }
    }).detach();

    start_server(endpoint.c_str(), cache_dir.c_str(), 4, devices.size(), devices.data());
    bool announced = false;
    {
        std::lock_guard lock(announcement->mutex);
        announcement->server_returned = true;
        announced = announcement->announced;
    }
    if (announced) return 0;  // it served, then stopped accepting
    return complain("could not listen on " + endpoint + " (is another program using the port?)", 1);
}

}  // namespace quill::local_ai::pool
