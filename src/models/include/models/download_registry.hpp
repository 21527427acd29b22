// The one-download-per-target registry: a map from key text to the running
// transfer's cancel flag. An entry exists exactly while its transfer (or an
// import of the same target) runs; the lock is held only for an insert, a
// removal or a pass that sets flags, never across file or network work.
//
// Keys: the target path as text (invalid UTF-8 replaced by U+FFFD) for every
// download and every file an import writes; the text-model command holds its
// model's file name as well, the key its cancel command names.
//
// Thread-safe.
#pragma once

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/poison_mutex.hpp"
#include "core/result.hpp"

namespace quill::models {

// Set by any thread; the transfer reads it without a lock.
using CancelFlag = std::shared_ptr<std::atomic<bool>>;

class DownloadRegistry;

// Holds registry entries (one for a download, several sharing one flag for
// an import); removes them when destroyed (unless the registry lock is
// poisoned by then, which leaves them behind). Must not outlive its registry.
class DownloadLease {
public:
    DownloadLease(DownloadLease&& other) noexcept;
    DownloadLease& operator=(DownloadLease&&) = delete;
    ~DownloadLease();

    const CancelFlag& flag() const { return flag_; }
    const std::string& key() const { return keys_.front(); }

private:
    friend class DownloadRegistry;
    DownloadLease(DownloadRegistry* registry, std::vector<std::string> keys, CancelFlag flag)
        : registry_(registry), keys_(std::move(keys)), flag_(std::move(flag)) {}
    DownloadRegistry* registry_;
    std::vector<std::string> keys_;
    CancelFlag flag_;
};

// The outcome of claiming several keys at once: the lease, or the index of
// the first key that was present (nothing was inserted then).
struct LeaseOrBusy {
    std::optional<DownloadLease> lease;
    std::size_t busy = 0;
};

class DownloadRegistry {
public:
    // A new entry with a fresh flag; none when the key is present already;
    // "download registry poisoned" when the lock is.
    Result<std::optional<DownloadLease>> try_begin(std::string key);
    // Every key (non-empty, no repeats) with one fresh shared flag, or none
    // of them when any is present; checked and inserted under one lock.
    Result<LeaseOrBusy> try_begin_all(std::vector<std::string> keys);

    // Sets the flag of `key` when present. False when absent or poisoned.
    bool cancel(std::string_view key);
    // Sets the flag of every key that begins with `prefix`; gives how many.
    // A poisoned lock sets nothing.
    std::size_t cancel_prefix(std::string_view prefix);

    bool contains(std::string_view key);

    // The lock itself, for a caller that must see the map (tests; imports).
    PoisonMutex<std::map<std::string, CancelFlag, std::less<>>>& entries() { return entries_; }

private:
    friend class DownloadLease;
    void end(const std::vector<std::string>& keys);
    PoisonMutex<std::map<std::string, CancelFlag, std::less<>>> entries_;
};

// A path as registry key text: invalid UTF-8 replaced by U+FFFD.
std::string path_key(const std::filesystem::path& path);

}  // namespace quill::models
