// Bytes in guarded memory: each buffer comes from libsodium's allocator, so
// it sits between guard pages behind a canary, is kept out of swap where the
// system allows, and is wiped when freed.
//
// Move-only. Not thread-safe by itself; owners guard their buffers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace shell::stronghold {

// Initialises libsodium once; a failure is a fatal fault. Thread-safe.
void ensure_sodium();

class SecureBytes {
public:
    SecureBytes() = default;
    // `size` zero bytes (a size of 0 allocates nothing).
    explicit SecureBytes(std::size_t size);
    static SecureBytes copy_of(std::span<const std::uint8_t> bytes);
    static SecureBytes copy_of(std::string_view bytes);
    ~SecureBytes();
    SecureBytes(SecureBytes&& other) noexcept;
    SecureBytes& operator=(SecureBytes&& other) noexcept;
    SecureBytes(const SecureBytes&) = delete;
    SecureBytes& operator=(const SecureBytes&) = delete;

    std::uint8_t* data() { return data_; }
    const std::uint8_t* data() const { return data_; }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    std::span<const std::uint8_t> span() const { return {data_, size_}; }
    std::span<std::uint8_t> span() { return {data_, size_}; }

    // Same length and the same bytes, compared in constant time.
    bool equals(std::span<const std::uint8_t> other) const;

private:
    void release();
    std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
};

}  // namespace shell::stronghold
