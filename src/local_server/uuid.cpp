#include "local_server/uuid.hpp"

#include <pthread.h>
#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <span>

#include "core/hex.hpp"
#include "core/panic.hpp"

namespace quill::local_server {

namespace {

struct RandomStock {
    std::array<std::uint8_t, 4096> bytes{};
    std::size_t used = bytes.size();  // bytes[used..] are unused
};

thread_local RandomStock stock;

void refill(RandomStock& s) {
    for (std::size_t got = 0; got < s.bytes.size();) {
        const ssize_t n = ::getrandom(s.bytes.data() + got, s.bytes.size() - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) panic("the system random source failed");
        got += static_cast<std::size_t>(n);
    }
    s.used = 0;
}

// Fills `out` from this thread's stock and wipes what it took.
void take_random(std::span<std::uint8_t> out) {
    // The child of a fork starts with a copy of the forking thread's stock
    // (the only thread it has): it must not hand out the parent's bytes.
    static const bool fork_guard = [] {
        ::pthread_atfork(nullptr, nullptr, [] {
            ::explicit_bzero(stock.bytes.data(), stock.bytes.size());
            stock.used = stock.bytes.size();
        });
        return true;
    }();
    (void)fork_guard;
    if (out.size() > stock.bytes.size() - stock.used) refill(stock);
    std::memcpy(out.data(), stock.bytes.data() + stock.used, out.size());
    ::explicit_bzero(stock.bytes.data() + stock.used, out.size());
    stock.used += out.size();
}

}  // namespace

std::string new_uuid_v4() {
    std::array<std::uint8_t, 16> b{};
    take_random(b);
    b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);  // version 4
    b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);  // variant 1
    std::string hex = to_hex(std::span<const std::uint8_t>(b));
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < hex.size(); ++i) {
        if (i == 8 || i == 12 || i == 16 || i == 20) out.push_back('-');
        out.push_back(hex[i]);
    }
    return out;
}

bool is_uuid_v4_text(std::string_view t) {
    if (t.size() != 36) return false;
    for (std::size_t i = 0; i < t.size(); ++i) {
        const char c = t[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
        } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return t[14] == '4' && (t[19] == '8' || t[19] == '9' || t[19] == 'a' || t[19] == 'b');
}

}  // namespace quill::local_server
