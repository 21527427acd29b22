// The lending proxy's first read of a link (local_ai/pool/pool_proxy.hpp
// link_shows_token): whatever a computer on the network sends first. The
// bytes arrive on one end of a connected socket pair, the sending side then
// shut, and the reader runs on the other end with the lending's own deadline.
// The link is admitted exactly when its first 32 bytes are the token.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "core/unique_fd.hpp"
#include "fuzz_target.hpp"
#include "local_ai/pool/pool_proxy.hpp"

namespace {

namespace pool = quill::local_ai::pool;

// The token of the seeds: "0123456789abcdef" twice.
pool::PoolToken seed_token() {
    pool::PoolToken t{};
    std::memcpy(t.data(), "0123456789abcdef0123456789abcdef", t.size());
    return t;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    int pair[2];
    fuzz::require(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0, "a socket pair");
    quill::UniqueFd link(pair[0]), peer(pair[1]);
    // What fits in the pair's buffer is sent; the reader takes 32 bytes at most.
    const std::size_t sent = std::min<std::size_t>(size, 65536);
    std::size_t done = 0;
    while (done < sent) {
        const ssize_t n = ::send(peer.get(), data + done, sent - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    ::shutdown(peer.get(), SHUT_WR);
    const pool::PoolToken token = seed_token();
    const bool admitted = pool::link_shows_token(link.get(), token, std::chrono::milliseconds(3000));
    const bool shown = done >= token.size() && std::memcmp(data, token.data(), token.size()) == 0;
    fuzz::require(admitted == shown, "a link is admitted exactly when it opens with the token");
    if (admitted) {
        // Nothing past the token was taken: the worker gets the rest whole.
        char next = 0;
        const ssize_t n = ::recv(link.get(), &next, 1, MSG_DONTWAIT);
        fuzz::require(done == token.size() ? n == 0 : n == 1 && next == static_cast<char>(data[token.size()]),
                      "the token's reader takes the token and no more");
    }
    return 0;
}
