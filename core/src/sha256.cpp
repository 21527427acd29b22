/*
 * Wraps an OpenSSL digest context in a streaming hash: update() can be called repeatedly, and
 * hex_digest() reads the result so far. An OpenSSL failure ends in panic() instead of a returned
 * error.
 */
#include "core/sha256.hpp"

#include <openssl/evp.h>

#include "core/hex.hpp"
#include "core/panic.hpp"

namespace quill {

struct Sha256::Ctx {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md{EVP_MD_CTX_new(), &EVP_MD_CTX_free};
};

Sha256::Sha256() : ctx_(std::make_unique<Ctx>()) {
    if (!ctx_->md) panic("sha256: out of memory");
    reset();
}
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::reset() {
    if (EVP_DigestInit_ex(ctx_->md.get(), EVP_sha256(), nullptr) != 1) panic("sha256: init failed");
}

void Sha256::update(const void* data, std::size_t size) {
    // An empty piece skips OpenSSL, so `data` may be null when `size` is 0.
    if (size && EVP_DigestUpdate(ctx_->md.get(), data, size) != 1) panic("sha256: update failed");
}

std::string Sha256::hex_digest() const {
    // Finalising ends a context, so a copy is finalised and more update() calls can follow on the
    // original.
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> copy(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!copy || EVP_MD_CTX_copy_ex(copy.get(), ctx_->md.get()) != 1) panic("sha256: copy failed");
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_DigestFinal_ex(copy.get(), digest, &size) != 1) panic("sha256: final failed");
    return to_hex(std::span<const std::uint8_t>(digest, size));
}

}  // namespace quill
