// Small TCP helpers of the pool's links: connecting with a time limit and
// socket options.
#pragma once

#include <chrono>
#include <string_view>

#include "core/result.hpp"
#include "core/unique_fd.hpp"
#include "local_ai/pool/pool_address.hpp"

namespace quill::local_ai::pool {

// A connected blocking TCP socket, or the system's error text (the time
// limit passing gives "connection timed out").
Result<UniqueFd> connect_within(const SocketAddress& address, std::chrono::milliseconds limit);

// Each returns false on failure; callers that may ignore it do.
bool set_blocking(int fd);
bool set_no_delay(int fd);
// SO_KEEPALIVE with 15 s of idle time; interval and count stay the system's.
void enable_link_keepalive(int fd);
// 0 removes the read time-out.
bool set_read_timeout(int fd, std::chrono::milliseconds timeout);

// Writes everything (MSG_NOSIGNAL); false on failure.
bool send_all(int fd, const void* data, std::size_t size);
// Writes everything to a pipe whose reader may be gone, without the
// SIGPIPE that would end this process; false on failure (errno kept).
bool write_pipe_all(int fd, std::string_view data);

}  // namespace quill::local_ai::pool
