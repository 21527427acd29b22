/*
 * Keeps a cache folder under a size limit by deleting its oldest files at intervals on a
 * background thread. CacheKeeper owns that thread, and its destructor wakes and joins it.
 */
#include "local_ai/pool/rpc_cache.hpp"

#include <algorithm>
#include <system_error>
#include <vector>

#include "core/threads.hpp"
#include "local_ai/pool/pool_settings.hpp"

namespace quill::local_ai::pool {

namespace fs = std::filesystem;

void trim_cache_folder(const fs::path& dir, std::uint64_t limit) {
    struct Entry {
        fs::path path;
        fs::file_time_type time;
        std::uint64_t size;
    };
    std::vector<Entry> files;
    std::uint64_t total = 0;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code e;
        // Subfolders and files whose details cannot be read count neither towards the total nor
        // for deletion.
        if (!it->is_regular_file(e) || e) continue;
        const auto size = it->file_size(e);
        if (e) continue;
        const auto time = it->last_write_time(e);
        if (e) continue;
        files.push_back({it->path(), time, size});
        total += size;
    }
    std::sort(files.begin(), files.end(), [](const Entry& a, const Entry& b) { return a.time < b.time; });
    for (const auto& f : files) {
        // With a limit of 100 and files of 60, 50 and 40 from oldest to newest, removing the 60
        // leaves 90 and ends the loop.
        if (total <= limit) break;
        std::error_code e;
        // A file that could not be removed keeps its size in the total, so the next oldest is
        // tried.
        if (fs::remove(f.path, e)) total -= f.size;
    }
}

CacheKeeper::CacheKeeper(fs::path dir) : dir_(std::move(dir)) {
    thread_ = spawn_named("pool-rpc-cache", [this] { run(); });
}

CacheKeeper::~CacheKeeper() {
    {
        std::lock_guard lock(mutex_);
        // Set under the mutex, so the change cannot fall between the thread's check of stop_ and
        // its wait.
        stop_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void CacheKeeper::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        // Read afresh each round, so a changed interval applies from the next wait.
        const PoolSettings settings = pool_settings();
        if (wake_.wait_for(lock, settings.rpc_cache_check_interval, [this] { return stop_; })) return;
        // Trimming runs unlocked so the destructor can set stop_ meanwhile, though its join still
        // waits for the trim to finish.
        lock.unlock();
        trim_cache_folder(dir_, rpc_cache_limit(pool_settings()));
        lock.lock();
    }
}

}  // namespace quill::local_ai::pool
