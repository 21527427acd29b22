/*
 * Keeps one process-wide copy of the pool settings behind a mutex and works out the values that
 * have fallbacks. Readers get a copy, so a later set_pool_settings does not change what they hold.
 */
#include "local_ai/pool/pool_settings.hpp"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>

namespace quill::local_ai::pool {
namespace {

std::mutex g_mutex;
PoolSettings& stored() {
    static PoolSettings settings;
    return settings;
}

}  // namespace

PoolSettings pool_settings() {
    std::lock_guard lock(g_mutex);
    return stored();
}

void set_pool_settings(PoolSettings settings) {
    std::lock_guard lock(g_mutex);
    stored() = std::move(settings);
}

// An explicit setting wins over the environment variable, and that over the default. The variable
// is in units of 10^9 bytes, so "20" gives 20,000,000,000.
std::uint64_t rpc_cache_limit(const PoolSettings& settings) {
    if (settings.rpc_cache_limit_bytes) return *settings.rpc_cache_limit_bytes;
    const char* setting = std::getenv("QUILLMARK_RPC_CACHE_GB");
    if (!setting) return k_default_rpc_cache_limit;
    const std::string_view text = setting;
    // Seven digits at most keep the product near 10^16, well within 64 bits, and make stoull
    // unable to throw.
    if (text.empty() || text.size() > 7 || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return k_default_rpc_cache_limit;
    return std::stoull(std::string(text)) * 1'000'000'000ull;
}

Result<std::filesystem::path> child_program(const PoolSettings& settings) {
    if (settings.program) return *settings.program;
    std::error_code ec;
    auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return fail("cannot locate the app binary: " + ec.message());
    return self;
}

}  // namespace quill::local_ai::pool
