// The RPC worker's cache folder ("rpc-cache" in the cache folder): the
// clients it serves fill it with tensor files and nothing else empties it,
// so the lending keeps it within the cache limit, oldest files first, for
// as long as it lasts.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <thread>

namespace quill::local_ai::pool {

// Removes the oldest regular files of `dir` (by modification time) until
// what is left holds at most `limit` bytes. Errors are ignored.
void trim_cache_folder(const std::filesystem::path& dir, std::uint64_t limit);

// Trims `dir` to the pool settings' cache limit every check interval of
// the settings (both read again each time), on its own thread
// "pool-rpc-cache". Dropping it stops the thread and waits for it.
class CacheKeeper {
public:
    explicit CacheKeeper(std::filesystem::path dir);
    ~CacheKeeper();
    CacheKeeper(const CacheKeeper&) = delete;
    CacheKeeper& operator=(const CacheKeeper&) = delete;

private:
    void run();

    // constant after construction
    const std::filesystem::path dir_;

    std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;  // guarded by mutex_
    std::thread thread_;
};

}  // namespace quill::local_ai::pool
