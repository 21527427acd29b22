// The RPC worker child: lends this computer's devices through the language
// library's RPC server, which serves the clients this process hands it, one
// at a time. They come two ways: links the lending proxy admitted and
// passed over the channel that is this process's standard input (a Unix
// socket; the link's own socket, so no byte is relayed), and processes of
// our own user that connect to the loopback port. Only the lending proxy in
// front of it is reachable from the network.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

#include "core/io_result.hpp"
#include "core/strict_json.hpp"
#include "core/unique_fd.hpp"
#include "ggml-backend.h"
#include "local_ai/llama_support.hpp"
#include "local_ai/pool/child.hpp"
#include "local_ai/pool/devices.hpp"
#include "local_ai/pool/link_handoff.hpp"
#include "local_ai/pool/pool_address.hpp"
#include "net/socket_owner.hpp"

namespace quill::local_ai::pool {
namespace {

constexpr const char* k_serve_clients = "ggml_backend_rpc_serve_clients";
constexpr int k_listen_backlog = 16;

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

Result<UniqueFd> listen_on(const SocketAddress& address) {
    sockaddr_storage storage;
    const socklen_t len = to_sockaddr(address, storage);
    UniqueFd fd(::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return fail(errno_message());
    const int one = 1;
    (void)::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&storage), len) != 0 || ::listen(fd.get(), k_listen_backlog) != 0)
        return fail(errno_message());
    return fd;
}

// Where the server's clients come from, and our copy of the socket of the
// one it serves.
struct ClientSource {
    int listener = -1;
    int channel = -1;  // -1: started without a hand-over channel
    UniqueFd serving;
};

// The server is done with its client: the link ends for every holder of
// its socket (the lending proxy keeps a copy of each link it handed over,
// to end it when lending stops).
void end_served(ClientSource& source) {
    if (!source.serving) return;
    ::shutdown(source.serving.get(), SHUT_RDWR);
    source.serving.reset();
}

// The server's descriptor for `client`; our copy stays in `source`.
int serve(ClientSource& source, UniqueFd client) {
    source.serving = UniqueFd(::fcntl(client.get(), F_DUPFD_CLOEXEC, 0));
    if (!source.serving) {
        ::shutdown(client.get(), SHUT_RDWR);
        return -1;
    }
    return client.release();
}

// What the server asks for its next client: blocks until there is one; a
// negative value once the lending that started us is gone. A local
// connection of another user is refused (closed unserved) and said so.
int next_client(void* data) {
    auto& source = *static_cast<ClientSource*>(data);
    end_served(source);
    for (;;) {
        pollfd ready[2] = {{source.listener, POLLIN, 0}, {source.channel, POLLIN, 0}};
        const nfds_t count = source.channel >= 0 ? 2 : 1;
        if (::poll(ready, count, -1) < 0) {
            if (errno == EINTR) continue;
            return complain("cannot wait for clients: " + errno_message(), -1);
        }
        if (count == 2 && ready[1].revents != 0) {
            auto link = receive_link(source.channel);
            if (!link) return complain(link.error(), -1);
            if (!*link) return -1;  // the lending ended
            const int fd = serve(source, std::move(**link));
            if (fd >= 0) return fd;
            continue;
        }
        if (!(ready[0].revents & POLLIN)) continue;
        UniqueFd client(::accept4(source.listener, nullptr, nullptr, SOCK_CLOEXEC));
        if (!client) continue;
        // The server trusts whoever it serves: on this computer, only our
        // own user's processes.
        if (auto ours = net::check_loopback_peer_is_ours(client.get()); !ours) {
            complain("refused a local connection of another user: " + ours.error(), 0);
            continue;
        }
        const int fd = serve(source, std::move(client));
        if (fd >= 0) return fd;
    }
}

}  // namespace

int run_rpc_worker(const std::string& endpoint, const std::string& cache_dir) {
    ::signal(SIGPIPE, SIG_IGN);
    llama_support::init_backend();

    ggml_backend_reg_t rpc = ggml_backend_reg_by_name("RPC");
    if (!rpc) return complain("this build of Quillmark has no RPC backend (llama.cpp built without GGML_RPC=ON)", 1);
    using ServeClients = void (*)(const char*, size_t, size_t, ggml_backend_dev_t*, int (*)(void*), void*);
    auto serve_clients = reinterpret_cast<ServeClients>(ggml_backend_reg_get_proc_address(rpc, k_serve_clients));
    if (!serve_clients) return complain(std::string("the RPC backend has no ") + k_serve_clients, 1);

    if (endpoint.find('\0') != std::string::npos || cache_dir.find('\0') != std::string::npos)
        return complain("bad endpoint or cache path", 2);
    std::error_code ec;
    std::filesystem::create_directories(cache_dir, ec);  // the server reports its own trouble
    // The server trusts whoever it serves: it must never face the network.
    const auto address = parse_socket_address(endpoint);
    if (!address || !is_loopback(address->ip)) return complain("the endpoint must be a loopback address", 2);

    std::vector<ggml_backend_dev_t> devices = lendable_devices();
    if (devices.empty()) return complain("no device to lend", 1);
    for (ggml_backend_dev_t device : devices) complain("lending " + describe_device(device), 0);

    // Announced only once this process holds the port: one that another
    // program took is a failure here, never a worker that announced itself.
    auto listener = listen_on(*address);
    if (!listener) return complain("could not listen on " + endpoint + " (is another program using the port?)", 1);
    ClientSource source;
    source.listener = listener->get();
    if (is_handoff_channel(STDIN_FILENO)) source.channel = STDIN_FILENO;
    const std::string line = startup_line(endpoint);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);

    serve_clients(cache_dir.c_str(), 4, devices.size(), devices.data(), next_client, &source);
    end_served(source);
    return 0;
}

}  // namespace quill::local_ai::pool
