// The RPC worker child: lends this computer's devices through the language
// library's RPC server on a loopback port. Only the lending proxy in front
// of it is reachable from the network.
#include <signal.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

#include "core/strict_json.hpp"
#include "ggml-backend.h"
#include "local_ai/llama_support.hpp"
#include "local_ai/pool/child.hpp"
#include "local_ai/pool/devices.hpp"
#include "local_ai/pool/pool_address.hpp"

namespace quill {
namespace {

constexpr const char* k_start_server = "ggml_backend_rpc_start_server";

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
    if (auto address = pool::parse_socket_address(endpoint); !address || !pool::is_loopback(address->ip))
        return complain("the endpoint must be a loopback address", 2);

    std::vector<ggml_backend_dev_t> devices = pool::lendable_devices();
    if (devices.empty()) return complain("no device to lend", 1);
    for (ggml_backend_dev_t device : devices) complain("lending " + pool::describe_device(device), 0);

    json::Json startup = json::Json::object();
    startup["type"] = "listening";
    startup["endpoint"] = endpoint;
    const std::string line = startup.dump(-1, ' ', false, json::Json::error_handler_t::replace) + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);

    start_server(endpoint.c_str(), cache_dir.c_str(), 4, devices.size(), devices.data());
    return 0;
}

}  // namespace quill
