// Settings of the pool: which program its children run, how long a worker
// may take to start, and how large the worker's cache may stay. One
// process-wide record; each start takes a copy.
//
// Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace quill::pool {

struct PoolSettings {
    // The executable whose child modes are started; none: this process's
    // own (/proc/self/exe).
    std::optional<std::filesystem::path> program;
    // The coordinator child's whole command line instead of `program` with
    // its switch (tests start stand-in coordinators this way).
    std::optional<std::vector<std::string>> coordinator_command;
    std::chrono::milliseconds worker_start_limit{20'000};
    // The RPC worker's cache ("rpc-cache" in the cache folder) is cut back
    // to this many bytes, oldest files first, whenever lending starts: the
    // clients it serves fill it and nothing else empties it.
    std::uint64_t rpc_cache_limit_bytes = 8'000'000'000ull;
};

PoolSettings pool_settings();
void set_pool_settings(PoolSettings settings);

// The program path of the child modes; "cannot locate the app binary: <why>".
Result<std::filesystem::path> child_program(const PoolSettings& settings);

}  // namespace quill::pool
