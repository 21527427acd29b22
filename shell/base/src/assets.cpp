/*
 * Turns a request path into the bytes of an embedded asset. resolve_asset tries the keys from
 * asset_candidates in turn; each goes through Assets::get, which finds the entry by perfect hash
 * and decodes its Brotli stream. csp_hashes uses the same kind of map to find a page's hashes. The
 * hashing must agree bit for bit with the one the table was built with, or existing keys are no
 * longer found.
 */
#include "shell/assets.hpp"

#include <brotli/decode.h>

#include <array>
#include <memory>

#include "core/hex.hpp"
#include "core/log.hpp"

namespace shell {
namespace {

constexpr std::string_view k_log = "shell::assets";

// Needs b from 1 to 63; 0 would shift by the full 64 bits, which is undefined.
inline std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct Sip {
    std::uint64_t v0, v1, v2, v3;
    void round() {
        v0 += v1;
        v1 = rotl(v1, 13);
        v1 ^= v0;
        v0 = rotl(v0, 32);
        v2 += v3;
        v3 = rotl(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = rotl(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = rotl(v1, 17);
        v1 ^= v2;
        v2 = rotl(v2, 32);
    }
};

}  // namespace

Hash128 siphash13_128(std::uint64_t k0, std::uint64_t k1, std::string_view bytes) {
    Sip s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
          k1 ^ 0x7465646279746573ULL};
    // Selects the 128-bit variant, together with the 0xee and 0xdd steps below; without them the
    // result is a different hash.
    s.v1 ^= 0xee;
    const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data());
    const std::size_t n = bytes.size();
    // Clears the low three bits: 13 bytes give 8 here and leave 5 for the last word.
    const std::size_t whole = n & ~std::size_t{7};
    for (std::size_t i = 0; i < whole; i += 8) {
        std::uint64_t m = 0;
        // Assembled by shifts as little-endian, so the hash does not depend on the machine's byte
        // order or on alignment.
        for (int b = 0; b < 8; ++b) m |= std::uint64_t{p[i + b]} << (8 * b);
        s.v3 ^= m;
        s.round();
        s.v0 ^= m;
    }
    // The last word carries the length modulo 256 in its top byte and the 0 to 7 remaining bytes
    // below it. It is mixed in even for an empty key. For 13 bytes the top byte is 0x0d and bytes
    // 8 to 12 fill the low 40 bits.
    std::uint64_t last = std::uint64_t{n & 0xff} << 56;
    for (std::size_t b = 0; b < n - whole; ++b) last |= std::uint64_t{p[whole + b]} << (8 * b);
    s.v3 ^= last;
    s.round();
    s.v0 ^= last;
    s.v2 ^= 0xee;
    for (int i = 0; i < 3; ++i) s.round();
    const std::uint64_t h1 = s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
    s.v1 ^= 0xdd;
    for (int i = 0; i < 3; ++i) s.round();
    const std::uint64_t h2 = s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
    return {h1, h2};
}

std::uint32_t phf_index(std::uint64_t seed, std::span<const Disp> disps, std::size_t entries, std::string_view key) {
    const Hash128 h = siphash13_128(0, seed, key);
    const auto g = static_cast<std::uint32_t>(h.low >> 32);
    const auto f1 = static_cast<std::uint32_t>(h.low);
    const auto f2 = static_cast<std::uint32_t>(h.high);
    // Both disps and entries must be non-empty, as each is a divisor here; PhfMap::find checks
    // that first.
    const Disp d = disps[g % disps.size()];
    // With f1 = 3, f2 = 5 and the pair (2, 4) the sum is 5 + 4 + 6 = 15, which is slot 5 of 10. A
    // wider type would pick other slots whenever the sum passes 32 bits.
    const std::uint32_t pos = f2 + d.d2 + f1 * d.d1;  // wraps in 32 bits
    return static_cast<std::uint32_t>(pos % entries);
}

std::optional<Bytes> brotli_decompress(std::span<const std::uint8_t> compressed) {
    std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> dec(
        BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
    if (!dec) return std::nullopt;
    constexpr std::size_t step = 4096;
    Bytes out;
    std::array<std::uint8_t, step> buffer;
    std::size_t offset = 0;
    for (;;) {
        // An entry of 10,000 bytes is offered as 4,096, 4,096 and 1,808. An empty one offers
        // nothing and ends as truncated.
        const std::size_t chunk = std::min(step, compressed.size() - offset);
        std::size_t avail_in = chunk;
        const std::uint8_t* next_in = compressed.data() + offset;
        BrotliDecoderResult r;
        // Repeats with an emptied buffer while the decoder still has output, before any new input
        // is offered.
        do {
            std::size_t avail_out = buffer.size();
            std::uint8_t* next_out = buffer.data();
            r = BrotliDecoderDecompressStream(dec.get(), &avail_in, &next_in, &avail_out, &next_out, nullptr);
            out.insert(out.end(), buffer.data(), next_out);
        } while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
        // avail_in now holds what the decoder left unread, so offset moves only past the consumed
        // bytes.
        offset += chunk - avail_in;
        if (r == BROTLI_DECODER_RESULT_SUCCESS) {
            // Bytes after the end of the stream mean the entry is damaged.
            if (offset != compressed.size()) return std::nullopt;
            return out;
        }
        if (r == BROTLI_DECODER_RESULT_ERROR) return std::nullopt;
        // Needs more input.
        if (offset >= compressed.size()) return std::nullopt;  // truncated
    }
}

std::optional<Bytes> Assets::get(std::string_view key) const {
    const AssetEntry* e = table_.assets.find(key);
    if (!e) return std::nullopt;
    return brotli_decompress(e->compressed);
}

std::vector<CspHash> Assets::csp_hashes(std::string_view page_key) const {
    std::vector<CspHash> out;
    // A page without an entry still gets the global hashes.
    if (const PageHashes* p = table_.pages.find(page_key)) out.assign(p->hashes.begin(), p->hashes.end());
    out.insert(out.end(), table_.global_hashes.begin(), table_.global_hashes.end());
    return out;
}

std::vector<std::string> asset_candidates(std::string_view request_path) {
    std::string_view path = request_path;
    // Dropped before decoding, so an encoded slash at the end stays part of the key.
    if (path.ends_with('/')) path.remove_suffix(1);
    std::string decoded = quill::percent_decode(path);
    std::string_view rest = decoded;
    if (rest.starts_with('/')) rest.remove_prefix(1);
    std::string key = "/" + std::string(rest.empty() ? std::string_view("index.html") : rest);
    // "/docs/" gives "/docs", "/docs.html", "/docs/index.html" and "/index.html". The last one
    // makes the start page the answer to unknown paths.
    return {key, key + ".html", key + "/index.html", "/index.html"};
}

std::optional<FoundAsset> resolve_asset(const Assets& assets, std::string_view request_path) {
    const auto candidates = asset_candidates(request_path);
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        // Returns the key that matched, not the path asked for: "/settings" answered by the
        // fallback has the key "/index.html".
        if (auto bytes = assets.get(candidates[i])) return FoundAsset{candidates[i], std::move(*bytes)};
        if (i + 1 < candidates.size())
            quill::log::debug(k_log, "asset not found: {}; trying {}", candidates[i], candidates[i + 1]);
        else
            quill::log::debug(k_log, "asset not found: {}", candidates[i]);
    }
    return std::nullopt;
}

std::string content_type_for(std::string_view key, std::span<const std::uint8_t> bytes) {
    static constexpr std::pair<std::string_view, std::string_view> types[] = {
        {".html", "text/html; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".json", "application/json"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".ico", "image/vnd.microsoft.icon"},
        {".jpg", "image/jpeg"},
        {".webp", "image/webp"},
        {".wasm", "application/wasm"},
        {".woff2", "font/woff2"},
        {".woff", "font/woff"},
        {".ttf", "font/ttf"},
        {".wav", "audio/wav"},
        {".txt", "text/plain; charset=utf-8"},
        {".gz", "application/gzip"},
    };
    // Case-sensitive. No listed extension is the ending of another, so the order of the table does
    // not matter.
    for (const auto& [ext, type] : types)
        if (key.ends_with(ext)) return std::string(type);
    // Unknown extension: text when the bytes hold no control characters.
    for (std::uint8_t b : bytes)
        if (b < 0x09 || (b > 0x0d && b < 0x20)) return "application/octet-stream";
    // Also reached for empty content, and for bytes from 0x80 up, which the check above lets
    // through along with tab to carriage return.
    return "text/plain; charset=utf-8";
}

}  // namespace shell
