#include "connection.hpp"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
// g++ 12 sees Beast 1.74's parser's empty optional content length as maybe
// uninitialised; it is not.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <algorithm>
#include <atomic>
#include <deque>
#include <map>

#include "core/ascii.hpp"
#include "core/base64.hpp"
#include "net/http_fields.hpp"
#include "shell/scope/url_pattern.hpp"

namespace shell::plugins::websocket {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ws = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Strand = asio::strand<asio::io_context::executor_type>;

namespace {

auto awaitable_ec(error_code& ec) { return asio::redirect_error(asio::use_awaitable, ec); }

// A context per connection: the system's store, plus the extra file.
std::shared_ptr<asio::ssl::context> make_tls(const ConnectOptions& options, error_code& ec) {
    auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
    ctx->set_default_verify_paths(ec);
    if (ec) return nullptr;
    if (options.extra_ca_file) ctx->load_verify_file(options.extra_ca_file->string(), ec);
    if (ec) return nullptr;
    ctx->set_verify_mode(asio::ssl::verify_peer);
    return ctx;
}

// The most one channel message carries: a page that cannot keep up gets
// messages in bounded batches.
constexpr std::size_t k_batch_messages = 256;
constexpr std::size_t k_batch_bytes = std::size_t{1} << 20;

// Flow control by TCP: while this much that the connection read waits for
// the page (not yet handed over, or handed over and not yet taken), it
// reads no more, so the kernel's buffers fill and the server is slowed by
// TCP itself. Four batches: a page that keeps up takes one batch per
// evaluation and finds the next ones waiting, so its pace is never held
// back, while a page that is busy or hidden holds at most this (plus the
// one message read last, which may be up to the connection's maximum
// size, and the script's escaping of it, at most six bytes a byte).
constexpr std::size_t k_waiting_bytes_max = 4 * k_batch_bytes;
// What a message costs beyond its data (its JSON and script around it),
// so that a flood of empty messages counts too.
constexpr std::size_t k_message_overhead = 64;

Json close_json(const ws::close_reason& reason) {
    if (reason.code == ws::close_code::none) return Json{{"type", "Close"}, {"data", nullptr}};
    return Json{{"type", "Close"},
                {"data", {{"code", static_cast<std::uint16_t>(reason.code)}, {"reason", std::string(reason.reason.data(), reason.reason.size())}}}};
}

template <class Stream>
class Session : public Connection, public std::enable_shared_from_this<Session<Stream>> {
public:
    template <class... Args>
    Session(Strand strand, Target target, ConnectOptions options, ChannelPtr channel,
            std::function<void(quill::Status)> opened, std::shared_ptr<void> keep, Args&&... stream_args)
        : strand_(std::move(strand)),
          target_(std::move(target)),
          options_(std::move(options)),
          channel_(std::move(channel)),
          opened_(std::move(opened)),
          keep_(std::move(keep)),
          ws_(std::forward<Args>(stream_args)...),
          linger_(strand_),
          resume_(strand_) {}

    void start() {
        asio::co_spawn(strand_, run(this->shared_from_this()), asio::detached);
    }

    void send(SendBatch batch, BatchDone done) override {
        asio::post(strand_, [self = this->shared_from_this(), b = std::move(batch), done = std::move(done)]() mutable {
            self->take(std::move(b), std::move(done));
        });
    }

    void go_away() override {
        asio::post(strand_, [self = this->shared_from_this()] {
            if (self->ended_) return;
            self->gone_ = true;
            // Nothing goes to the page any more: the reads go on to the end.
            self->resume_.cancel();
            if (self->open_ && !self->closing_) {
                self->closing_ = true;
                Outgoing bye{Outgoing::Kind::close, {}, 1001, "going away"};
                self->queue_.emplace_back(std::move(bye), [](quill::Status) {});
                self->start_writing();
            }
            // The peer has a moment to answer; then the socket goes.
            self->linger_.expires_after(std::chrono::seconds(2));
            self->linger_.async_wait([self](error_code ec) {
                if (ec) return;
                error_code ignored;
                beast::get_lowest_layer(self->ws_).socket().close(ignored);
            });
            if (!self->open_) {
                error_code ignored;
                beast::get_lowest_layer(self->ws_).socket().close(ignored);
            }
        });
    }

    bool ended() const override { return ended_.load(); }

private:
    static constexpr bool k_tls = !std::is_same_v<Stream, ws::stream<beast::tcp_stream>>;

    // What a batch's messages came to: each slot is filled once, on the
    // strand, and the last one answers the call.
    struct Outcomes {
        Outcomes(std::size_t n, BatchDone d) : statuses(n), left(n), done(std::move(d)) {}
        void set(std::size_t i, quill::Status s) {
            statuses[i] = std::move(s);
            if (--left == 0) done(std::move(statuses));
        }
        std::vector<quill::Status> statuses;
        std::size_t left;
        BatchDone done;
    };
    using Parked = std::pair<std::vector<quill::Result<Outgoing>>, std::shared_ptr<Outcomes>>;

    static void refuse_all(std::vector<quill::Result<Outgoing>>& messages, Outcomes& out, std::string_view why) {
        for (std::size_t i = 0; i < messages.size(); ++i)
            out.set(i, quill::fail(messages[i] ? std::string(why) : messages[i].error()));
    }

    // A batch in the page's order: numbered ones wait for those before them.
    void take(SendBatch b, BatchDone done) {
        if (b.messages.empty()) {
            // Nothing to write, but its number still takes its turn.
            done({});
            if (b.seq) place(*b.seq, {}, nullptr);
            return;
        }
        auto out = std::make_shared<Outcomes>(b.messages.size(), std::move(done));
        if (!b.seq) {
            queue_batch(b.messages, out);
            return;
        }
        place(*b.seq, std::move(b.messages), out);
    }

    void place(std::uint64_t seq, std::vector<quill::Result<Outgoing>> messages, std::shared_ptr<Outcomes> out) {
        if (seq < next_seq_ || ahead_.contains(seq)) {
            if (out) refuse_all(messages, *out, "a batch with this number was already sent");
            return;
        }
        if (seq - next_seq_ > k_batches_ahead || ended_) {
            if (out) refuse_all(messages, *out, ended_ ? "the connection is closed" : "too many batches ahead of one that has not come");
            return;
        }
        if (seq > next_seq_) {
            ahead_.emplace(seq, Parked{std::move(messages), std::move(out)});
            return;
        }
        if (out) queue_batch(messages, out);
        ++next_seq_;
        for (auto it = ahead_.find(next_seq_); it != ahead_.end(); it = ahead_.find(next_seq_)) {
            Parked parked = std::move(it->second);
            ahead_.erase(it);
            if (parked.second) queue_batch(parked.first, parked.second);
            ++next_seq_;
        }
    }

    void queue_batch(std::vector<quill::Result<Outgoing>>& messages, const std::shared_ptr<Outcomes>& out) {
        bool queued = false;
        for (std::size_t i = 0; i < messages.size(); ++i) {
            if (!messages[i]) {
                out->set(i, quill::fail(messages[i].error()));
            } else if (!open_ || ended_ || closing_) {
                out->set(i, quill::fail("the connection is closed"));
            } else {
                if (messages[i]->kind == Outgoing::Kind::close) closing_ = true;
                queue_.emplace_back(std::move(*messages[i]), [out, i](quill::Status s) { out->set(i, std::move(s)); });
                queued = true;
            }
        }
        if (queued) start_writing();
    }

    // One writer at a time: the flag is taken here, before the coroutine
    // runs, since co_spawn only queues it and further sends may come first.
    // Two writers would each wait on Beast's one write slot, and the second
    // would drop the first one's handler for good.
    void start_writing() {
        if (writing_) return;
        writing_ = true;
        asio::co_spawn(strand_, write_loop(this->shared_from_this()), asio::detached);
    }

    // Messages read one after another, while the socket still has more,
    // reach the page together: one channel message carrying them in order.
    // The batch goes once a turn of the strand passes without a read
    // (the next read waits for the network), or when it is full.
    void deliver(Json message, std::size_t size) {
        if (gone_) return;
        pending_.push_back(std::move(message));
        pending_bytes_ += size;
        waiting_ += size + k_message_overhead;
        read_since_check_ = true;
        if (pending_.size() >= k_batch_messages || pending_bytes_ >= k_batch_bytes) {
            flush();
            return;
        }
        if (check_posted_) return;
        check_posted_ = true;
        asio::post(strand_, [self = this->shared_from_this()] { self->check_pending(); });
    }

    void check_pending() {
        if (std::exchange(read_since_check_, false)) {
            asio::post(strand_, [self = this->shared_from_this()] { self->check_pending(); });
            return;
        }
        check_posted_ = false;
        flush();
    }

    void flush() {
        if (pending_.empty()) return;
        // What these messages added to waiting_.
        const std::size_t cost = pending_bytes_ + pending_.size() * k_message_overhead;
        Json batch = pending_.size() == 1 ? std::move(pending_.front()) : Json(std::move(pending_));
        pending_.clear();
        pending_bytes_ = 0;
        if (gone_) {
            taken(cost);
            return;
        }
        std::weak_ptr<Session> weak = this->shared_from_this();
        const bool sent = channel_->send_tracked(batch, [weak, cost] {
            if (auto self = weak.lock()) asio::post(self->strand_, [self, cost] { self->taken(cost); });
        });
        if (!sent) {
            // The page cannot take it any more: nothing to keep running for.
            gone_ = true;
            go_away();
        }
    }

    // The page has taken (or dropped) messages that cost `cost`.
    void taken(std::size_t cost) {
        waiting_ -= cost;
        if (!must_pause()) resume_.cancel();
    }

    bool must_pause() const { return waiting_ >= k_waiting_bytes_max && !gone_ && !ended_; }

    // The connection's last message and the end of its socket, once.
    void finish(const Json& last) {
        if (ended_.exchange(true)) return;
        linger_.cancel();
        resume_.cancel();
        deliver(last, 0);
        flush();
        error_code ignored;
        beast::get_lowest_layer(ws_).socket().close(ignored);
        for (auto& [m, done] : queue_) done(quill::fail("the connection is closed"));
        queue_.clear();
        for (auto& [seq, parked] : ahead_)
            if (parked.second) refuse_all(parked.first, *parked.second, "the connection is closed");
        ahead_.clear();
    }

    void finish_open(quill::Status status) {
        if (auto done = std::exchange(opened_, nullptr)) done(std::move(status));
    }

    static asio::awaitable<void> run(std::shared_ptr<Session> self) {
        auto& ws = self->ws_;
        const Target& t = self->target_;
        error_code ec;
        tcp::resolver resolver(self->strand_);
        auto endpoints = co_await resolver.async_resolve(t.host, t.port, awaitable_ec(ec));
        if (ec) {
            self->ended_ = true;
            self->finish_open(quill::fail("cannot resolve " + t.host + ": " + ec.message()));
            co_return;
        }
        auto& tcp_layer = beast::get_lowest_layer(ws);
        tcp_layer.expires_after(self->options_.connect_timeout);
        co_await tcp_layer.async_connect(endpoints, awaitable_ec(ec));
        // Each message goes out when written: a small one must not wait
        // for the peer's acknowledgement of the one before.
        if (!ec) tcp_layer.socket().set_option(tcp::no_delay(true), ec);
        if (!ec) {
            if constexpr (k_tls) {
                auto& tls = ws.next_layer();
                error_code not_ip;
                (void)asio::ip::make_address(t.host, not_ip);
                // Server names go in the hello; addresses never do.
                if (not_ip && !SSL_set_tlsext_host_name(tls.native_handle(), t.host.c_str()))
                    ec = error_code(static_cast<int>(::ERR_get_error()), asio::error::get_ssl_category());
                tls.set_verify_callback(asio::ssl::host_name_verification(t.host));
                if (!ec) co_await tls.async_handshake(asio::ssl::stream_base::client, awaitable_ec(ec));
            }
        }
        if (!ec) {
            tcp_layer.expires_never();
            ws.set_option(ws::stream_base::timeout::suggested(beast::role_type::client));
            ws.set_option(ws::stream_base::decorator([headers = self->options_.headers](ws::request_type& req) {
                for (const auto& [name, value] : headers) req.insert(name, value);
            }));
            ws.read_message_max(self->options_.max_message);
            ws.auto_fragment(true);
            ws.write_buffer_bytes(
                std::clamp<std::size_t>(self->options_.max_frame, 8, k_websocket_most_written_frame_bytes));
            std::weak_ptr<Session> weak = self;
            ws.control_callback([weak](ws::frame_type kind, beast::string_view payload) {
                auto s = weak.lock();
                if (!s || kind == ws::frame_type::close) return;
                s->deliver(Json{{"type", kind == ws::frame_type::ping ? "Ping" : "Pong"},
                                {"data", quill::encode_base64(std::string_view(payload.data(), payload.size()))}},
                           payload.size());
            });
            co_await ws.async_handshake(t.host_header, t.path, awaitable_ec(ec));
        }
        if (ec) {
            self->ended_ = true;
            self->finish_open(quill::fail("cannot connect to the WebSocket server: " + ec.message()));
            co_return;
        }
        self->open_ = true;
        self->finish_open({});

        beast::flat_buffer buffer;
        for (;;) {
            while (self->must_pause()) {
                // Woken by the page taking messages, or by the end.
                self->resume_.expires_at(asio::steady_timer::time_point::max());
                error_code woken;
                co_await self->resume_.async_wait(awaitable_ec(woken));
            }
            // A close while paused ended the connection: its end is told.
            if (self->ended_) co_return;
            co_await ws.async_read(buffer, awaitable_ec(ec));
            if (ec) break;
            const auto data = buffer.data();
            const std::string_view bytes(static_cast<const char*>(data.data()), data.size());
            if (ws.got_text())
                self->deliver(Json{{"type", "Text"}, {"data", std::string(bytes)}}, bytes.size());
            else
                self->deliver(Json{{"type", "Binary"}, {"data", quill::encode_base64(bytes)}}, bytes.size());
            buffer.consume(buffer.size());
        }
        // Our own close ends the read; the close itself reports the end.
        if (ec == asio::error::operation_aborted && self->closing_ && !self->ended_) co_return;
        if (ec == ws::error::closed) {
            self->finish(close_json(ws.reason()));
        } else if (ec == ws::error::message_too_big || ec == ws::error::buffer_overflow) {
            self->finish(Json{{"type", "Error"},
                              {"data", "a message was larger than " + std::to_string(self->options_.max_message) +
                                           " bytes"}});
        } else {
            self->finish(Json{{"type", "Error"}, {"data", ec.message()}});
        }
    }

    static asio::awaitable<void> write_loop(std::shared_ptr<Session> self) {
        auto& ws = self->ws_;
        while (!self->queue_.empty()) {
            auto [m, done] = std::move(self->queue_.front());
            self->queue_.pop_front();
            error_code ec;
            switch (m.kind) {
                case Outgoing::Kind::text:
                case Outgoing::Kind::binary:
                    ws.text(m.kind == Outgoing::Kind::text);
                    co_await ws.async_write(asio::buffer(m.payload), awaitable_ec(ec));
                    break;
                case Outgoing::Kind::ping:
                case Outgoing::Kind::pong: {
                    if (m.payload.size() > ws::ping_data::max_size_n) {
                        done(quill::fail("a ping or pong carries at most 125 bytes"));
                        continue;
                    }
                    ws::ping_data data(m.payload.data(), m.payload.size());
                    if (m.kind == Outgoing::Kind::ping) co_await ws.async_ping(data, awaitable_ec(ec));
                    else co_await ws.async_pong(data, awaitable_ec(ec));
                    break;
                }
                case Outgoing::Kind::close:
                    co_await ws.async_close(ws::close_reason(static_cast<ws::close_code>(m.code),
                                                             ws::reason_string::string_view_type(m.reason)),
                                            awaitable_ec(ec));
                    // A close that crossed the peer's own still closed the connection.
                    if (ec == ws::error::closed) ec = {};
                    done(ec ? quill::Status(quill::fail(ec.message())) : quill::Status{});
                    // The peer's answer is in: the connection is over.
                    self->finish(ec ? Json{{"type", "Error"}, {"data", ec.message()}} : close_json(ws.reason()));
                    continue;
            }
            done(ec ? quill::Status(quill::fail(ec.message())) : quill::Status{});
        }
        self->writing_ = false;
    }

    // constant after construction
    Strand strand_;
    Target target_;
    ConnectOptions options_;
    ChannelPtr channel_;

    // strand only
    std::function<void(quill::Status)> opened_;
    std::shared_ptr<void> keep_;  // the TLS context: outlives the stream below
    Stream ws_;
    asio::steady_timer linger_;
    asio::steady_timer resume_;  // the paused read waits on it
    std::deque<std::pair<Outgoing, std::function<void(quill::Status)>>> queue_;
    std::vector<Json> pending_;  // read, not yet handed to the channel
    std::size_t pending_bytes_ = 0;
    std::size_t waiting_ = 0;       // the cost of what was read and the page has not taken
    bool check_posted_ = false, read_since_check_ = false;
    std::uint64_t next_seq_ = 0;            // the number of the batch queued next
    std::map<std::uint64_t, Parked> ahead_;  // numbered batches that came before their turn
    bool writing_ = false, open_ = false, closing_ = false, gone_ = false;
    std::atomic<bool> ended_{false};
};

}  // namespace

quill::Result<Target> parse_target(std::string_view url) {
    auto parsed = scope::parse_url(url);
    if (!parsed || !parsed->has_authority || (parsed->scheme != "ws" && parsed->scheme != "wss") ||
        parsed->host.empty())
        return quill::fail("not a WebSocket URL: " + std::string(url));
    Target t;
    t.tls = parsed->scheme == "wss";
    t.host = parsed->host;
    if (t.host.size() > 2 && t.host.front() == '[') t.host = t.host.substr(1, t.host.size() - 2);
    const std::uint16_t port = parsed->port.value_or(t.tls ? 443 : 80);
    t.port = std::to_string(port);
    t.host_header = parsed->host + (parsed->port ? ":" + t.port : "");
    t.path = parsed->path_and_query.empty() ? "/" : parsed->path_and_query;
    return t;
}

quill::Status check_handshake_header(std::string_view name, std::string_view value) {
    if (auto syntax = quill::net::check_header_syntax(name, value); !syntax) return syntax;
    const std::string n = quill::ascii_lower(name);
    if (n == "host" || n == "connection" || n == "upgrade" || n == "content-length" || n == "transfer-encoding" ||
        n.starts_with("sec-websocket-") || n.starts_with("proxy-"))
        return quill::fail("the header " + std::string(name) + " cannot be set by the page");
    return {};
}

std::shared_ptr<Connection> open_connection(asio::io_context& io, Target target, ConnectOptions options,
                                            ChannelPtr channel, std::function<void(quill::Status)> opened) {
    Strand strand = asio::make_strand(io);
    if (!target.tls) {
        auto s = std::make_shared<Session<ws::stream<beast::tcp_stream>>>(
        strand, std::move(target), std::move(options), std::move(channel), std::move(opened), nullptr, strand);
        s->start();
        return s;
    }
    error_code ec;
    auto tls = make_tls(options, ec);
    if (!tls) {
        opened(quill::fail("cannot set up TLS: " + ec.message()));
        return nullptr;
    }
    using TlsStream = ws::stream<beast::ssl_stream<beast::tcp_stream>>;
    auto s = std::make_shared<Session<TlsStream>>(strand, std::move(target), std::move(options), std::move(channel),
                                                  std::move(opened), tls, strand, *tls);
    s->start();
    return s;
}

}  // namespace shell::plugins::websocket
