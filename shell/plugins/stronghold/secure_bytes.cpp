/*
 * Holds secret bytes in memory from libsodium's guarded allocator, with exactly one owner at a
 * time. Moving hands the buffer over and leaves the source empty; releasing wipes it. An empty
 * object has a null pointer and size 0, and needs no allocation.
 */
#include "stronghold/secure_bytes.hpp"

#include <sodium.h>

#include <cstring>
#include <mutex>
#include <new>
#include <utility>

#include "core/panic.hpp"

namespace shell::stronghold {

void ensure_sodium() {
    static std::once_flag once;
    std::call_once(once, [] {
        // sodium_init() returns 1 when the library was already initialised, so only a negative
        // result is a failure.
        if (sodium_init() < 0) quill::panic("libsodium cannot be initialised");
    });
}

SecureBytes::SecureBytes(std::size_t size) {
    if (size == 0) return;
    ensure_sodium();
    data_ = static_cast<std::uint8_t*>(sodium_malloc(size));
    if (!data_) throw std::bad_alloc();
    size_ = size;
    // sodium_malloc() fills new memory with a non-zero pattern; callers get zeros instead.
    sodium_memzero(data_, size_);
}

SecureBytes SecureBytes::copy_of(std::span<const std::uint8_t> bytes) {
    SecureBytes out(bytes.size());
    if (!bytes.empty()) std::memcpy(out.data_, bytes.data(), bytes.size());
    return out;
}

SecureBytes SecureBytes::copy_of(std::string_view bytes) {
    return copy_of(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

SecureBytes::~SecureBytes() { release(); }

SecureBytes::SecureBytes(SecureBytes&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

SecureBytes& SecureBytes::operator=(SecureBytes&& other) noexcept {
    // Without this test a self-move would free the buffer it is about to take.
    if (this != &other) {
        release();
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

void SecureBytes::release() {
    if (data_) sodium_free(data_);  // wipes before it frees
    data_ = nullptr;
    size_ = 0;
}

bool SecureBytes::equals(std::span<const std::uint8_t> other) const {
    if (other.size() != size_) return false;
    if (size_ == 0) return true;
    // Takes the same time wherever the bytes differ; it reads size_ bytes from both sides, hence
    // the size check above.
    return sodium_memcmp(data_, other.data(), size_) == 0;
}

}  // namespace shell::stronghold
