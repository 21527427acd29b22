/*
 * Wraps OpenSSL's EVP digest calls as a hasher that is started, fed any number of times and
 * finished once. A library failure at any of these steps comes back as an error result, and
 * blake2b_512 runs the whole sequence over one buffer.
 */
#include "blake2b_512.hpp"

#include <openssl/evp.h>

namespace shell::plugins::minisign {

// Defined here so that the header needs no OpenSSL include. The destructor and the moves are
// defaulted below this point because unique_ptr needs the complete type to delete it.
struct Blake2b512Hasher::Ctx {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md{EVP_MD_CTX_new(), &EVP_MD_CTX_free};
};

namespace {
constexpr std::string_view k_hash_failed = "the hash library failed";
}  // namespace

Blake2b512Hasher::Blake2b512Hasher(std::unique_ptr<Ctx> ctx) : ctx_(std::move(ctx)) {}
Blake2b512Hasher::~Blake2b512Hasher() = default;
Blake2b512Hasher::Blake2b512Hasher(Blake2b512Hasher&&) noexcept = default;
Blake2b512Hasher& Blake2b512Hasher::operator=(Blake2b512Hasher&&) noexcept = default;

quill::Result<Blake2b512Hasher> Blake2b512Hasher::start() {
    auto ctx = std::make_unique<Ctx>();
    if (!ctx->md || EVP_DigestInit_ex(ctx->md.get(), EVP_blake2b512(), nullptr) != 1)
        return quill::fail(std::string(k_hash_failed));
    return Blake2b512Hasher(std::move(ctx));
}

quill::Status Blake2b512Hasher::update(const std::uint8_t* data, std::size_t size) {
    // An empty piece skips the library, so a null pointer with size 0, as an empty span may give,
    // is accepted.
    if (size != 0 && EVP_DigestUpdate(ctx_->md.get(), data, size) != 1) return quill::fail(std::string(k_hash_failed));
    return {};
}

quill::Result<Blake2b512> Blake2b512Hasher::finish() {
    Blake2b512 hash{};
    unsigned int size = 0;
    if (EVP_DigestFinal_ex(ctx_->md.get(), hash.data(), &size) != 1 || size != hash.size())
        return quill::fail(std::string(k_hash_failed));
    return hash;
}

quill::Result<Blake2b512> blake2b_512(const std::uint8_t* data, std::size_t size) {
    auto hasher = Blake2b512Hasher::start();
    if (!hasher) return quill::fail(hasher.error());
    if (auto fed = hasher->update(data, size); !fed) return quill::fail(fed.error());
    return hasher->finish();
}

}  // namespace shell::plugins::minisign
