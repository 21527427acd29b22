// Settings of the pool: which program its children run, how long a worker
// may take to start, and how large the worker's cache may stay. One
// process-wide record; each start takes a copy (the cache keeper takes one
// at each look, so a change reaches a running lending).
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

namespace quill::local_ai::pool {

struct PoolSettings {
    // The executable whose child modes are started; none: this process's
    // own (/proc/self/exe).
    std::optional<std::filesystem::path> program;
    // The coordinator child's whole command line instead of `program` with
    // its switch (tests start stand-in coordinators this way).
    std::optional<std::vector<std::string>> coordinator_command;
    std::chrono::milliseconds worker_start_limit{20'000};
    // The most the RPC worker's cache may hold ("rpc-cache" in the cache
    // folder, kept within it while lending lasts). None: the setting
    // QUILLMARK_RPC_CACHE_GB, whole gigabytes (10^9 bytes), else 8 GB.
    std::optional<std::uint64_t> rpc_cache_limit_bytes;
    // How often a lending looks at its cache.
    std::chrono::milliseconds rpc_cache_check_interval{30'000};
};

inline constexpr std::uint64_t k_default_rpc_cache_limit = 8'000'000'000ull;

// The cache limit in bytes: the settings' own, or QUILLMARK_RPC_CACHE_GB
// when it holds 1 to 7 decimal digits, or 8 GB.
std::uint64_t rpc_cache_limit(const PoolSettings& settings);

PoolSettings pool_settings();
void set_pool_settings(PoolSettings settings);

// The program path of the child modes; "cannot locate the app binary: <why>".
Result<std::filesystem::path> child_program(const PoolSettings& settings);

}  // namespace quill::local_ai::pool
