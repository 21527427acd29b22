/*
 * Searches for a perfect hash by trying seeds until one lets each key have a slot of its own. For
 * a seed, keys are hashed and grouped into buckets, and each bucket gets a displacement pair that
 * moves all its keys onto free slots. A bucket that fits nowhere fails the whole seed, and the
 * search goes on with the next.
 */
#include "chd.hpp"

#include <algorithm>
#include <numeric>

namespace assetgen {
namespace {

struct Hashes {
    std::uint32_t g, f1, f2;
};

// Cuts three 32-bit values from the 128-bit hash: g picks the bucket, while f1 and f2 give the
// slot once the displacements are known.
Hashes hashes_of(std::uint64_t seed, const std::string& key) {
    const shell::Hash128 h = shell::siphash13_128(0, seed, key);
    return {static_cast<std::uint32_t>(h.low >> 32), static_cast<std::uint32_t>(h.low),
            static_cast<std::uint32_t>(h.high)};
}

std::optional<ChdLayout> try_seed(std::uint64_t seed, const std::vector<std::string>& keys) {
    const std::size_t n = keys.size();
    // Rounds up, so 11 keys give (11 + 4) / 5 = 3 buckets and a single key gives 1.
    const std::size_t pairs = (n + 4) / 5;
    std::vector<Hashes> hs;
    hs.reserve(n);
    for (const auto& k : keys) hs.push_back(hashes_of(seed, k));
    std::vector<std::vector<std::size_t>> buckets(pairs);
    for (std::size_t i = 0; i < n; ++i) buckets[hs[i].g % pairs].push_back(i);
    std::vector<std::size_t> bucket_order(pairs);
    std::iota(bucket_order.begin(), bucket_order.end(), 0);
    // A stable sort keeps buckets of equal size in index order, so the layout doesn't depend on
    // the library's sort. Large buckets go first because they need several free slots at once.
    std::stable_sort(bucket_order.begin(), bucket_order.end(),
                     [&](std::size_t a, std::size_t b) { return buckets[a].size() > buckets[b].size(); });

    ChdLayout layout;
    layout.seed = seed;
    layout.disps.assign(pairs, shell::Disp{0, 0});
    std::vector<bool> used(n, false);
    layout.order.assign(n, 0);
    std::vector<std::uint32_t> slots;
    for (std::size_t b : bucket_order) {
        const auto& bucket = buckets[b];
        if (bucket.empty()) continue;
        bool placed = false;
        for (std::uint32_t d1 = 0; d1 < n && !placed; ++d1) {
            for (std::uint32_t d2 = 0; d2 < n && !placed; ++d2) {
                slots.clear();
                bool ok = true;
                for (std::size_t k : bucket) {
                    // Unsigned 32-bit arithmetic that may wrap. With f1 = 3, f2 = 10, d1 = 2, d2 =
                    // 1 and n = 7, pos is 17 and the slot is 3.
                    const std::uint32_t pos = hs[k].f2 + d2 + hs[k].f1 * d1;
                    const auto slot = static_cast<std::uint32_t>(pos % n);
                    // used is updated only once the whole bucket fits, so clashes between keys of
                    // the same bucket must be looked for in slots.
                    if (used[slot] || std::find(slots.begin(), slots.end(), slot) != slots.end()) {
                        ok = false;
                        break;
                    }
                    slots.push_back(slot);
                }
                if (!ok) continue;
                for (std::size_t i = 0; i < bucket.size(); ++i) {
                    used[slots[i]] = true;
                    layout.order[slots[i]] = bucket[i];
                }
                layout.disps[b] = {d1, d2};
                placed = true;
            }
        }
        if (!placed) return std::nullopt;
    }
    return layout;
}

}  // namespace

quill::Result<ChdLayout> build_chd(const std::vector<std::string>& keys) {
    if (keys.empty()) return ChdLayout{};
    // A fixed sequence of seeds keeps the output the same on every build.
    std::uint64_t seed = 0x5175696c6c6d6b00ULL;
    for (int attempt = 0; attempt < 64; ++attempt, seed = seed * 6364136223846793005ULL + 1442695040888963407ULL)
        if (auto layout = try_seed(seed, keys)) return *layout;
    return quill::fail("no perfect hash found for " + std::to_string(keys.size()) + " keys");
}

}  // namespace assetgen
