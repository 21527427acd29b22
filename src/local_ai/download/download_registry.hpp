// The one-download-per-target registry: a map from key text to the running
// transfer's cancel flag. An entry exists exactly while its transfer (or an
// import of the same target) runs; the lock is held only for an insert, a
// removal or a pass that sets flags, never across file or network work.
//
// Keys: a text model's file name for the text-model command, the target
// path as text (invalid UTF-8 replaced by U+FFFD) for every other download.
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

#include "core/poison_mutex.hpp"
#include "core/result.hpp"

namespace quill::download {

// Set by any thread; the transfer reads it without a lock.
using CancelFlag = std::shared_ptr<std::atomic<bool>>;

class DownloadRegistry;

// Holds one registry entry; removes it when destroyed (unless the registry
// lock is poisoned by then, which leaves the entry behind). Must not outlive
// its registry.
class DownloadLease {
public:
    DownloadLease(DownloadLease&& other) noexcept;
    DownloadLease& operator=(DownloadLease&&) = delete;
    ~DownloadLease();

    const CancelFlag& flag() const { return flag_; }
    const std::string& key() const { return key_; }

private:
    friend class DownloadRegistry;
    DownloadLease(DownloadRegistry* registry, std::string key, CancelFlag flag)
        : registry_(registry), key_(std::move(key)), flag_(std::move(flag)) {}
    DownloadRegistry* registry_;
    std::string key_;
    CancelFlag flag_;
};

class DownloadRegistry {
public:
    // A new entry with a fresh flag; none when the key is present already;
    // "download registry poisoned" when the lock is.
    Result<std::optional<DownloadLease>> try_begin(std::string key);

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
    void end(const std::string& key);
    PoisonMutex<std::map<std::string, CancelFlag, std::less<>>> entries_;
};

// A path as registry key text: invalid UTF-8 replaced by U+FFFD.
std::string path_key(const std::filesystem::path& path);
std::string lossy_utf8(std::string_view bytes);

}  // namespace quill::download
