/*
 * Keeps map entries for running transfers so that a key is claimed at most once at a time. A claim
 * gives a lease, and destroying the lease removes its entries. Cancelling only sets an atomic flag
 * shared by map and lease; the key stays taken until the lease goes. The text functions turn a
 * path into a valid UTF-8 key.
 */
#include "local_ai/download/download_registry.hpp"

namespace quill::download {

// The source's registry pointer becomes null, so its destructor does nothing and the keys are
// removed once.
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
    // A busy key gives an empty lease, which is not an error.
    return std::move(claimed->lease);
}

Result<LeaseOrBusy> DownloadRegistry::try_begin_all(std::vector<std::string> keys) {
    auto guard = entries_.lock("download registry");
    if (!guard) return fail(std::move(guard.error()));
    auto& map = **guard;
    // All keys are checked before one is inserted, so a claim takes all or nothing. With keys a
    // and b, and b taken, the result is no lease and index 1, and a stays free.
    for (std::size_t i = 0; i < keys.size(); ++i)
        if (map.contains(keys[i])) return LeaseOrBusy{std::nullopt, i};
    // One flag serves the whole claim, so cancelling a single key cancels all of it.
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
    it->second->store(true);
    return true;
}

// An empty prefix matches every key. Keys claimed together are counted singly though they share a
// flag.
std::size_t DownloadRegistry::cancel_prefix(std::string_view prefix) {
    auto guard = entries_.lock("download registry");
    if (!guard) return 0;
    std::size_t count = 0;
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

std::string lossy_utf8(std::string_view s) {
    static constexpr std::string_view replacement = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        std::size_t len = 0;
        unsigned cp = 0;
        if (c < 0x80) { out += static_cast<char>(c); ++i; continue; }
        if (c >= 0xC2 && c <= 0xDF) { len = 2; cp = c & 0x1F; }
        else if (c >= 0xE0 && c <= 0xEF) { len = 3; cp = c & 0x0F; }
        else if (c >= 0xF0 && c <= 0xF4) { len = 4; cp = c & 0x07; }
        else { out += replacement; ++i; continue; }
        // On a break, j is the number of bytes one U+FFFD replaces. E2 82 41 stops at j = 2 and
        // gives U+FFFD, then "A"; ED A0 80, a surrogate, stops at j = 1, and its other two bytes
        // each give their own.
        std::size_t j = 1;
        for (; j < len && i + j < s.size(); ++j) {
            const auto d = static_cast<unsigned char>(s[i + j]);
            if ((d & 0xC0) != 0x80) break;
            // Overlong, surrogate and out-of-range forms end the sequence at
            // the second byte, as a lossy decoder does.
            if (j == 1 && ((len == 3 && cp == 0 && d < 0xA0) || (len == 3 && cp == 0x0D && d > 0x9F) ||
                           (len == 4 && cp == 0 && d < 0x90) || (len == 4 && cp == 4 && d > 0x8F)))
                break;
            cp = (cp << 6) | (d & 0x3F);
        }
        if (j == len) {
            out.append(s.substr(i, len));
            i += len;
        } else {
            out += replacement;
            i += j;
        }
    }
    return out;
}

// Different invalid names can share a key: a lone FF and a lone FE both become U+FFFD.
std::string path_key(const std::filesystem::path& path) { return lossy_utf8(path.native()); }

}  // namespace quill::download
