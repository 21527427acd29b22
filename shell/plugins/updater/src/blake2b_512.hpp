// Incremental BLAKE2b-512, unkeyed: the hash that minisign's pre-hashed
// signatures sign. OpenSSL's, not libsodium's: on the processors we measured
// (AMD Zen 5) libsodium 1.0.18's AVX2 compression runs at about 0.6 of
// OpenSSL's plain 64-bit code, and the hash is nearly all of a package's
// verification. The two give the same bytes (the tests hold them together).
//
// Not thread-safe: one hasher per stream of bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "core/result.hpp"

namespace shell::plugins::minisign {

using Blake2b512 = std::array<std::uint8_t, 64>;

class Blake2b512Hasher {
public:
    // Fails only when the hash library cannot start a hash.
    static quill::Result<Blake2b512Hasher> start();
    ~Blake2b512Hasher();
    Blake2b512Hasher(Blake2b512Hasher&&) noexcept;
    Blake2b512Hasher& operator=(Blake2b512Hasher&&) noexcept;

    quill::Status update(const std::uint8_t* data, std::size_t size);
    // The hash of everything fed; the hasher is spent afterwards.
    quill::Result<Blake2b512> finish();

private:
    struct Ctx;
    explicit Blake2b512Hasher(std::unique_ptr<Ctx> ctx);
    std::unique_ptr<Ctx> ctx_;
};

// The hash of one buffer.
quill::Result<Blake2b512> blake2b_512(const std::uint8_t* data, std::size_t size);

}  // namespace shell::plugins::minisign
