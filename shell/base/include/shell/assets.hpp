// The web front end's assets as the executable carries them: a constant
// table built by tools/assetgen from frontend/ (Brotli-compressed files, the
// CSP hashes of every script, and each HTML page's own inline-script
// hashes), looked up through a perfect-hash map.
//
// Lookup (CHD: compress, hash and displace): SipHash-1-3 with the 128-bit
// output over the key's bytes, keys k0 = 0 and k1 = the map's seed; with
// L/H the low/high 64 bits, g = L >> 32, f1 = low 32 bits of L, f2 = low
// 32 bits of H, the pair (d1, d2) at g mod pairs, and the entry at
// (f2 + d2 + f1 * d1) mod entries in wrapping 32-bit arithmetic. The entry
// counts only when its key is equal byte for byte. One hash and one compare,
// no allocation.
//
// get() decompresses the whole stream into a new buffer (4,096-byte steps,
// no cache); a stream that does not decode is an absent asset.
//
// Thread-safe: the table is constant data; get() shares nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace shell {

using Bytes = std::vector<std::uint8_t>;

struct CspHash {
    enum class Kind : std::uint8_t { script = 0, style = 1 };
    Kind kind;
    std::string_view text;  // "'sha256-<base64>'"
};

struct AssetEntry {
    std::string_view key;  // "/app/index.html"
    std::span<const std::uint8_t> compressed;
};

struct PageHashes {
    std::string_view key;
    std::span<const CspHash> hashes;
};

// Displacement pair.
struct Disp {
    std::uint32_t d1, d2;
};

// The 128-bit SipHash-1-3 of `bytes` with keys (k0, k1).
struct Hash128 {
    std::uint64_t low, high;
};
Hash128 siphash13_128(std::uint64_t k0, std::uint64_t k1, std::string_view bytes);

// Position of `key` in a map of `entries` entries with `disps`.
std::uint32_t phf_index(std::uint64_t seed, std::span<const Disp> disps, std::size_t entries, std::string_view key);

template <class Entry>
struct PhfMap {
    std::uint64_t seed = 0;
    std::span<const Disp> disps;
    std::span<const Entry> entries;

    const Entry* find(std::string_view key) const {
        if (entries.empty() || disps.empty()) return nullptr;
        const Entry& e = entries[phf_index(seed, disps, entries.size(), key)];
        return e.key == key ? &e : nullptr;
    }
};

// The record the generated table fills.
struct AssetTable {
    PhfMap<AssetEntry> assets;
    std::span<const CspHash> global_hashes;
    PhfMap<PageHashes> pages;
};

// Decodes a whole Brotli stream, or none when it does not decode.
std::optional<Bytes> brotli_decompress(std::span<const std::uint8_t> compressed);

class Assets {
public:
    explicit Assets(AssetTable table) : table_(table) {}

    // The decompressed bytes, or none (absent key, or a corrupt entry).
    std::optional<Bytes> get(std::string_view key) const;
    // The page's own hashes, then every global script hash, in list order.
    std::vector<CspHash> csp_hashes(std::string_view page_key) const;
    // Every entry, in map order.
    std::span<const AssetEntry> entries() const { return table_.assets.entries; }
    const AssetTable& table() const { return table_; }

private:
    AssetTable table_;
};

// The keys tried for a request path, in order: the path itself (trailing
// "/" dropped, percent-decoded, empty becomes "index.html", with one leading
// "/"), then it followed by ".html", by "/index.html", and "/index.html".
std::vector<std::string> asset_candidates(std::string_view request_path);

struct FoundAsset {
    std::string key;
    Bytes bytes;
};

// The first candidate found; logs each miss at debug level with the next
// candidate. None when no candidate is found.
std::optional<FoundAsset> resolve_asset(const Assets& assets, std::string_view request_path);

// A content type from the key's extension, else from the bytes.
std::string content_type_for(std::string_view key, std::span<const std::uint8_t> bytes);

}  // namespace shell
