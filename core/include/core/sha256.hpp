// Incremental SHA-256 (OpenSSL's, with the CPU's SHA instructions where
// present). Not thread-safe: one hasher per stream of bytes.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace quill {

class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(Sha256&&) noexcept;
    Sha256& operator=(Sha256&&) noexcept;

    void update(const void* data, std::size_t size);
    void update(std::string_view bytes) { update(bytes.data(), bytes.size()); }
    // Starts over with no bytes.
    void reset();
    // The digest of everything fed so far, as 64 lower-case hexadecimal
    // digits. The hasher stays usable (a copy is finished).
    std::string hex_digest() const;

private:
    struct Ctx;
    std::unique_ptr<Ctx> ctx_;
};

}  // namespace quill
