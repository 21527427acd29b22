/*
 * Keeps track of which downloads are running and lets others ask them to stop. Beginning a
 * download claims its keys in a locked map and returns a lease; destroying the lease frees the
 * keys. Each claim shares one atomic flag between the map and the lease, and cancelling sets that
 * flag without removing the entry. The lease keeps a bare pointer to the registry, so the registry
 * must outlive it.
 */
#include "models/download_registry.hpp"

#include "job_process/utf8_stream.hpp"

namespace quill::models {

DownloadLease::DownloadLease(DownloadLease&& other) noexcept
    : registry_(std::exchange(other.registry_, nullptr)),
      keys_(std::move(other.keys_)),
      flag_(std::move(other.flag_)) {}

DownloadLease::~DownloadLease() {
    if (registry_) registry_->end(keys_);
}

Result<std::optional<DownloadLease>> DownloadRegistry::try_begin(std::string key) {
    std::vector<std::string> keys;
    keys.push_back(std::move(key));
    auto claimed = try_begin_all(std::move(keys));
    if (!claimed) return fail(std::move(claimed.error()));
    // An empty lease means that the key is already taken; an error means that the lock failed.
    return std::move(claimed->lease);
}

Result<LeaseOrBusy> DownloadRegistry::try_begin_all(std::vector<std::string> keys) {
    auto guard = entries_.lock("download registry");
    if (!guard) return fail(std::move(guard.error()));
    auto& map = **guard;
    // All keys are checked before any is added, under one lock, so a claim takes all of them or
    // none. With keys a and b where b is taken, the answer is index 1 and a stays free.
    for (std::size_t i = 0; i < keys.size(); ++i)
        if (map.contains(keys[i])) return LeaseOrBusy{std::nullopt, i};
    // One flag serves the whole claim, so cancelling any of its keys stops the download as a
    // whole.
    auto flag = std::make_shared<std::atomic<bool>>(false);
    for (const auto& key : keys) map.emplace(key, flag);
    return LeaseOrBusy{DownloadLease(this, std::move(keys), std::move(flag)), 0};
}

void DownloadRegistry::end(const std::vector<std::string>& keys) {
    auto guard = entries_.lock("download registry");
    if (!guard) return;
    for (const auto& key : keys) (*guard)->erase(key);
}

bool DownloadRegistry::cancel(std::string_view key) {
    auto guard = entries_.lock("download registry");
    if (!guard) return false;
    auto it = (*guard)->find(key);
    if (it == (*guard)->end()) return false;
    // The entry stays until the lease ends, so the key is still busy while the download winds
    // down.
    it->second->store(true);
    return true;
}

std::size_t DownloadRegistry::cancel_prefix(std::string_view prefix) {
    auto guard = entries_.lock("download registry");
    if (!guard) return 0;
    std::size_t count = 0;
    // An empty prefix matches every entry. The count is of keys, so a claim with two matching keys
    // adds 2.
    for (auto& [key, flag] : **guard) {
        if (!key.starts_with(prefix)) continue;
        flag->store(true);
        ++count;
    }
    return count;
}

bool DownloadRegistry::contains(std::string_view key) {
    auto guard = entries_.lock("download registry");
    return guard && (*guard)->find(key) != (*guard)->end();
}

std::string path_key(const std::filesystem::path& path) { return path_text(path); }

}  // namespace quill::models
