// Lending this computer's devices: the RPC worker child on a loopback port
// behind the token-checking lending proxy, and the commands' bodies.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "core/strict_json.hpp"
#include "job_process/child_process.hpp"
#include "local_ai/pool/pool_proxy.hpp"

namespace quill {
struct PoolState;
}

namespace quill::pool {

struct Lending {
    std::unique_ptr<PoolProxy> proxy;
    std::optional<ChildProcess> worker;
};

struct LendInfo {
    std::string endpoint;  // the proxy's address, canonical ip:port
    std::string token;     // 64 lower-case hexadecimal digits
    static constexpr std::string_view json_name = "LendInfo";
    static constexpr auto json_fields =
        std::make_tuple(json::field("endpoint", &LendInfo::endpoint), json::field("token", &LendInfo::token));
};

// 127.0.0.1 and a port that was free a moment ago; "no free local port for
// the worker: <why>".
Result<SocketAddress> pick_worker_port();

// Starts the worker child on `worker` (ip:port) with `cache_dir` and waits
// for its start-up line (registered in the child-process registry). Errors:
// "cannot locate the app binary: ", "could not start the RPC worker: ",
// "worker has no stdout", "the RPC worker did not start (see the app log);
// this build may lack the RPC backend".
Result<ChildProcess> start_rpc_worker(const std::string& worker, const std::filesystem::path& cache_dir);

// Closes the proxy, then kills the worker and reaps it.
void shutdown_pool(Lending& lending);

// Removes the oldest regular files of `dir` (by modification time) until
// what is left holds at most `limit` bytes. Errors are ignored.
void trim_cache_folder(const std::filesystem::path& dir, std::uint64_t limit);

// The body of local_ai_pool_serve: a new lending on `bind`, replacing the
// old one (whose token is then void).
Result<LendInfo> serve_pool_blocking(PoolState& state, const std::filesystem::path& cache_root, std::string_view bind);
// The body of local_ai_pool_serve_stop; a poisoned lock does nothing.
void stop_lending(PoolState& state);
// The exit sequence's step: takes the lending out without waiting for its
// lock (busy or poisoned: nothing happens) and ends it.
void shutdown_lending_at_exit(PoolState& state);

// The IPv4 address this computer would use on its outgoing route, when it
// is a private one; else empty.
std::vector<std::string> pool_addresses();

}  // namespace quill::pool
