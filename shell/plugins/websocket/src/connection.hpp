// One WebSocket client connection: the opening handshake (TCP, TLS for
// wss:, then the upgrade), the read loop that hands every message to the
// page's channel in order, and the write queue for what the page sends.
// Beast allows one write at a time, so data and control frames alike wait
// their turn in the queue. The page numbers its batches of sends, so that
// several may be under way at once and still be written in its order.
//
// Thread-safe: every member runs on the connection's strand; the public
// calls post there.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/result.hpp"
#include "shell/channel.hpp"
#include "shell/plugins/websocket_plugin.hpp"

namespace boost::asio {
class io_context;
}

namespace shell::plugins::websocket {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct Target {
    bool tls = false;
    std::string host;  // without brackets
    std::string port;
    std::string host_header;  // host[:port] as it goes into the handshake
    std::string path;         // path and query, "/" at least
};

// Parses a ws: or wss: URL; fails with a message naming it.
quill::Result<Target> parse_target(std::string_view url);

// Refuses a header the page may not set in the handshake.
quill::Status check_handshake_header(std::string_view name, std::string_view value);

struct ConnectOptions {
    HeaderList headers;
    std::size_t max_message = std::size_t{64} << 20;
    std::size_t max_frame = k_websocket_most_written_frame_bytes;
    std::chrono::milliseconds connect_timeout{30'000};
    std::optional<std::filesystem::path> extra_ca_file;
};

struct Outgoing {
    enum class Kind { text, binary, ping, pong, close } kind = Kind::text;
    std::string payload;
    std::uint16_t code = 1000;  // close
    std::string reason;         // close
};

// One send call's messages, in order. A message the page got wrong is
// answered with its error and not written; the rest go on.
struct SendBatch {
    // The page's number for the batch (0, 1, 2, ...): batch n is queued
    // right after batch n - 1, whichever reached the connection first.
    // None: queued as it comes.
    std::optional<std::uint64_t> seq;
    std::vector<quill::Result<Outgoing>> messages;
};

// Batches numbered this far past the next one expected wait for the ones
// before them; a batch further ahead is refused.
inline constexpr std::uint64_t k_batches_ahead = 16;

using BatchDone = std::function<void(std::vector<quill::Status>)>;

class Connection {
public:
    virtual ~Connection() = default;
    // Queues the batch in its turn; `done` gets every message's outcome, in
    // the batch's order, once each is written or refused (called once, on
    // the connection's thread; never when the process ends first).
    virtual void send(SendBatch batch, BatchDone done) = 0;
    // Closes with 1001 "going away" and drops the socket shortly after,
    // whether or not the peer answers.
    virtual void go_away() = 0;
    virtual bool ended() const = 0;
};

// Starts connecting; `opened` gets the handshake's outcome (once). After
// success, messages flow to `channel` until the connection ends.
std::shared_ptr<Connection> open_connection(boost::asio::io_context& io, Target target, ConnectOptions options,
                                            ChannelPtr channel, std::function<void(quill::Status)> opened);

}  // namespace shell::plugins::websocket
