// Lending this computer's devices: the RPC worker child on a loopback port
// behind the token-checking lending proxy, which hands it the links it
// admits, and the commands' bodies.
#pragma once

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "core/strict_json.hpp"
#include "job_process/child_process.hpp"
#include "local_ai/pool/pool_proxy.hpp"
#include "local_ai/pool/rpc_cache.hpp"

namespace quill::local_ai::pool {

struct PoolState;

// What the thread that reads a worker's output shares with the lending:
// the worker's first answer and whether its output has ended (the worker
// exited).
struct WorkerWatch {
    std::mutex mutex;
    std::condition_variable cv;
    std::optional<bool> first;     // guarded by mutex: start-up line (true) or end of output (false)
    bool ended = false;            // guarded by mutex
    std::function<void()> on_end;  // guarded by mutex; run once, outside the lock, when the output ends
    void answer(bool started);
};

struct RpcWorker {
    job_process::ChildProcess process;
    std::shared_ptr<WorkerWatch> watch;
};

struct Lending {
    std::unique_ptr<PoolProxy> proxy;
    std::optional<job_process::ChildProcess> worker;
    std::shared_ptr<WorkerWatch> watch;
    std::unique_ptr<CacheKeeper> cache_keeper;
};

// False once the lending's worker has exited. A worker that exits by itself
// while lent stops the lending's proxy at once (its listener closes and its
// links end) and says so in the log.
bool lending_worker_running(const Lending& lending);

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
// for its start-up line (registered in the child-process registry). `links`,
// when given, is the worker's end of the channel the lending proxy hands it
// links over (its standard input; closed here once the child has it). Errors:
// "cannot locate the app binary: ", "could not start the RPC worker: ",
// "worker has no stdout", "the RPC worker did not start (see the app log);
// this build may lack the RPC backend".
Result<RpcWorker> start_rpc_worker(const std::string& worker, const std::filesystem::path& cache_dir,
                                   UniqueFd links = {});

// Closes the proxy, then kills the worker and reaps it.
void shutdown_pool(Lending& lending);

// The body of local_ai_pool_serve: a new lending on `bind`, replacing the
// old one (whose token is then void). `cache_root` is the application's
// cache folder; empty: "no cache directory: the application has no cache
// folder".
Result<LendInfo> serve_pool_blocking(PoolState& state, const std::filesystem::path& cache_root, std::string_view bind);
// The body of local_ai_pool_serve_stop; a poisoned lock does nothing.
void stop_lending(PoolState& state);
// The exit sequence's step: takes the lending out without waiting for its
// lock (busy or poisoned: nothing happens) and ends it.
void shutdown_lending_at_exit(PoolState& state);

// The IPv4 address this computer would use on its outgoing route, when it
// is a private one; else empty.
std::vector<std::string> pool_addresses();

}  // namespace quill::local_ai::pool
