// The application's side of a pool: starting a coordinator child for one
// installed model with the workers the user named (the child links to each
// one itself, presenting a lent computer's token first), routing
// generations to it while it is ready, and stopping it.
//
// Threads: "local-ai-pool-load" (one per start, until the child answers),
// "local-ai-pool-reader" (one per running pool, until the child's output
// ends). Thread-safe through PoolState's locks.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/poison_mutex.hpp"
#include "core/result.hpp"
#include "core/strict_json.hpp"
#include "job_process/child_process.hpp"
#include "local_ai/generate.hpp"
#include "local_ai/pool/wire.hpp"
#include "local_ai/text_engine_service.hpp"

namespace quill::local_ai::pool {

struct PoolState;

struct PoolStartRequest {
    std::string model_file;
    std::vector<std::string> workers;  // "ip:port", as the user entered them
    bool include_local = true;
    std::optional<std::uint32_t> n_ctx;
    // Worker text (as entered, or normalised) to its 64-digit pool token.
    std::map<std::string, std::string> tokens;
    static constexpr std::string_view json_name = "PoolStartRequest";
    static constexpr auto json_fields = std::make_tuple(
        json::field("modelFile", &PoolStartRequest::model_file), json::field("workers", &PoolStartRequest::workers),
        json::field_or_default("includeLocal", &PoolStartRequest::include_local),
        json::field("nCtx", &PoolStartRequest::n_ctx), json::field_or_default("tokens", &PoolStartRequest::tokens));
};

struct PoolStatus {
    bool active = false;
    std::optional<std::string> model_file;
    std::vector<std::string> workers;  // as entered
    std::vector<std::string> devices;
    std::optional<std::uint64_t> load_ms;
    static constexpr std::string_view json_name = "PoolStatus";
    static constexpr auto json_fields = std::make_tuple(
        json::field("active", &PoolStatus::active), json::field("modelFile", &PoolStatus::model_file),
        json::field("workers", &PoolStatus::workers), json::field("devices", &PoolStatus::devices),
        json::field("loadMs", &PoolStatus::load_ms));
};

using PoolRoutes = PoisonMutex<std::map<std::uint32_t, GenEventSink>>;

// One running coordinator child. Dropping it stops the child.
struct PoolHandle {
    std::string model_file;
    std::vector<std::string> workers;
    std::vector<std::string> devices;
    std::uint64_t load_ms = 0;
    std::shared_ptr<PoolRoutes> routes;
    std::shared_ptr<std::atomic<bool>> ready;  // false once the child's output ended
    PoisonMutex<std::optional<job_process::ChildProcess>> child;
    PoisonMutex<UniqueFd> input;
    ~PoolHandle();
};

PoolStatus pool_status(const PoolHandle& pool);

// The body of local_ai_pool_start, `models` being the local-models folder.
Result<PoolStatus> start_pool_blocking(PoolState& state, const std::filesystem::path& models,
                                       const PoolStartRequest& request);
// The body of local_ai_pool_stop: cancels a start in progress and stops the
// pool. Poisoned parts are skipped.
void stop_pool(PoolState& state);
// local_ai_pool_status: the running pool when it is ready, else inactive.
PoolStatus current_pool_status(PoolState& state);

// Writes one line to the child's input; "pool coordinator is not
// reachable: <why>".
Status send_to_coordinator(int input, const ToChild& message);

// Shutdown line, up to 3 s for the child to end, then SIGKILL; reaped.
void stop_coordinator(PoolHandle& pool);

// The route that sends generations of the ready pool's model to its child.
std::shared_ptr<GenerationRoute> pool_generation_route(std::weak_ptr<PoolState> state);

}  // namespace quill::local_ai::pool
