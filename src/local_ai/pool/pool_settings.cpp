#include "local_ai/pool/pool_settings.hpp"

#include <mutex>
#include <system_error>

namespace quill::pool {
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

Result<std::filesystem::path> child_program(const PoolSettings& settings) {
    if (settings.program) return *settings.program;
    std::error_code ec;
    auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return fail("cannot locate the app binary: " + ec.message());
    return self;
}

}  // namespace quill::pool
