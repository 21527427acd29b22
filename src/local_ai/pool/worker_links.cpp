/*
 * Supplies ggml's RPC backend with connected sockets to its workers. route_worker_links registers
 * connect_for_library with the backend, which then reaches open_worker_link for each connection it
 * asks for. That function dials, checks the peer if it is on this computer, and sends the
 * endpoint's token first. Tokens come from a process-wide map, so set_worker_tokens must run
 * before the links that need them are opened.
 */
#include "local_ai/pool/worker_links.hpp"

#include <unistd.h>

#include <chrono>
#include <mutex>
#include <optional>

#include "core/io_result.hpp"
#include "ggml-backend.h"
#include "local_ai/pool/sockets.hpp"
#include "net/socket_owner.hpp"

namespace quill::local_ai::pool {
namespace {

constexpr auto k_connect_limit = std::chrono::milliseconds(3000);
constexpr const char* k_set_connector = "ggml_backend_rpc_set_connector";

struct WorkerTokens {
    std::mutex mutex;
    std::map<std::string, PoolToken, std::less<>> by_endpoint;  // guarded by mutex
};

WorkerTokens& worker_tokens() {
    static auto* tokens = new WorkerTokens;  // lives as long as the library's links may be made
    return *tokens;
}

// Returns a copy, so the lock is released before the caller starts a send that may block.
std::optional<PoolToken> token_for(std::string_view endpoint) {
    WorkerTokens& tokens = worker_tokens();
    std::lock_guard lock(tokens.mutex);
    auto it = tokens.by_endpoint.find(endpoint);
    if (it == tokens.by_endpoint.end()) return std::nullopt;
    return it->second;
}

// The library's connector: the socket, handed over; -1 when there is none.
int connect_for_library(const char* endpoint, void*) {
    // A null endpoint is replaced by empty text because a string_view cannot be built from a null
    // pointer.
    auto link = open_worker_link(endpoint ? endpoint : "");
    if (!link) {
        const std::string line = "rpc coordinator: " + link.error() + "\n";
        (void)::write(STDERR_FILENO, line.data(), line.size());
        return -1;
    }
    // release gives up ownership; otherwise link's destructor would close the descriptor just
    // returned.
    return link->release();
}

}  // namespace

void set_worker_tokens(std::map<std::string, PoolToken> tokens) {
    WorkerTokens& all = worker_tokens();
    std::lock_guard lock(all.mutex);
    // The new map replaces the old one entirely, so an endpoint missing from it loses its token.
    // Keys are compared as text and must be spelled exactly like the endpoint later dialled.
    all.by_endpoint.clear();
    for (auto& [endpoint, token] : tokens) all.by_endpoint.emplace(endpoint, token);
}

Result<UniqueFd> open_worker_link(std::string_view endpoint) {
    const auto address = parse_socket_address(endpoint);
    if (!address) return fail(std::string(endpoint) + " is not an ip:port address");
    auto link = connect_within(*address, k_connect_limit);
    if (!link) return fail("cannot reach the worker at " + std::string(endpoint) + ": " + link.error());
    (void)set_no_delay(link->get());
    // The worker trusts whoever it serves and is served the model and every
    // prompt: on this computer, it must be our own user's listener.
    if (is_loopback(address->ip)) {
        if (auto ours = net::check_loopback_peer_is_ours(link->get()); !ours) return fail(std::move(ours.error()));
    } else {
        enable_link_keepalive(link->get());
    }
    if (const auto token = token_for(endpoint)) {
        if (!send_all(link->get(), token->data(), token->size()))
            return fail("the token could not be sent to " + std::string(endpoint) + ": " + errno_message());
    }
    return link;
}

Status route_worker_links() {
    ggml_backend_reg_t rpc = ggml_backend_reg_by_name("RPC");
    using SetConnector = void (*)(int (*)(const char*, void*), void*);
    // The lookup yields an untyped pointer, so SetConnector must match the backend's real
    // signature; the compiler cannot check it.
    auto set_connector =
        rpc ? reinterpret_cast<SetConnector>(ggml_backend_reg_get_proc_address(rpc, k_set_connector)) : nullptr;
    if (!set_connector) return fail(std::string("the RPC backend has no ") + k_set_connector);
    set_connector(connect_for_library, nullptr);
    return {};
}

}  // namespace quill::local_ai::pool
