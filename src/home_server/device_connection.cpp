#include "device_connection.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
// g++ 12 with the sanitizers sees Beast 1.74's parser's empty optional
// content length as maybe uninitialised; it is not.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <vector>

#include "core/time.hpp"
#include "home_server/auth.hpp"
#include "home_server/device_hub.hpp"
#include "home_server/home_server.hpp"
#include "local_server/malformed_http.hpp"

namespace quill::home_server {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t k_message_max = 262'144;
constexpr unsigned k_hello_texts = 12;
constexpr auto k_send_grace = std::chrono::seconds(2);

auto awaitable_ec(error_code& ec) { return asio::redirect_error(asio::use_awaitable, ec); }

// One connection, from acceptance to its end. Used on its strand only.
struct Connection {
    Connection(tcp::socket s, std::shared_ptr<AdmissionRecord> r, std::shared_ptr<ServerRun> run_)
        : executor(s.get_executor()),
          ws(std::move(s)),
          record(std::move(r)),
          run(std::move(run_)),
          deadline(executor),
          read_deadline(executor),
          send_wake(executor),
          send_done(executor) {}

    // First, so that it is left last: the run's end waits for it, and by then
    // the socket is closed.
    RunPlace place;
    asio::any_io_executor executor;
    websocket::stream<tcp::socket> ws;
    std::shared_ptr<AdmissionRecord> record;  // holds the admission place while the connection lives
    std::shared_ptr<ServerRun> run;
    asio::steady_timer deadline;       // admission deadline
    asio::steady_timer read_deadline;  // a device's wait for its next frame
    asio::steady_timer send_wake;      // the send loop's wait: cancelled by news
    asio::steady_timer send_done;      // cancelled when the send loop has ended
    bool woken = false;
    bool receive_ended = false;
    bool send_ended = false;

    void drop() {
        error_code ec;
        beast::get_lowest_layer(ws).close(ec);
    }
};
using ConnectionPtr = std::shared_ptr<Connection>;

// Drops the connection when `wait` passes before the timer is re-armed.
void arm_read_deadline(const ConnectionPtr& c, Clock::duration wait) {
    c->read_deadline.expires_after(wait);
    c->read_deadline.async_wait([weak = std::weak_ptr<Connection>(c)](error_code ec) {
        if (ec) return;
        if (auto conn = weak.lock()) conn->drop();
    });
}

// ----- the upgrade request -------------------------------------------------

using RequestHead = http::request<http::empty_body>;

// Beast's own checks of an opening handshake (RFC 6455, version 13), made
// before the device check so that a malformed request never reaches it and
// the accept itself cannot refuse.
unsigned handshake_refusal(const RequestHead& req) {
    if (!websocket::is_upgrade(req) || req.count(http::field::host) == 0) return 400;
    const auto key = req[http::field::sec_websocket_key];
    if (key.empty() || key.size() > 24) return 400;
    if (req[http::field::sec_websocket_version] != "13") return 426;
    return 0;
}

// The most a refused client may still send after its answer before it is cut.
constexpr std::size_t k_refusal_drain_max = 1 << 20;

// Answers and closes without leaving the client's unread bytes behind (a
// close with bytes unread resets the connection, and the client may lose the
// answer): shut the sending side, then read and drop until the client ends
// its side, the drain cap, or the admission deadline, which still runs.
asio::awaitable<void> refuse(const ConnectionPtr& c, unsigned status, unsigned version) {
    http::response<http::empty_body> res{static_cast<http::status>(status), version};
    res.set(http::field::connection, "close");
    if (status == 426) res.set(http::field::sec_websocket_version, "13");
    res.content_length(0);
    error_code ec;
    co_await http::async_write(c->ws.next_layer(), res, awaitable_ec(ec));
    c->ws.next_layer().shutdown(tcp::socket::shutdown_send, ec);
    // On the heap: a coroutine frame this large trips GCC's new/delete
    // pairing check under the sanitizers.
    std::vector<char> sink(16384);
    for (std::size_t drained = 0; !ec && drained < k_refusal_drain_max;)
        drained += co_await c->ws.next_layer().async_read_some(asio::buffer(sink), awaitable_ec(ec));
    c->drop();
}

// ----- the device --------------------------------------------------------

// Holds back partial segments while set: the frames of a burst of queued
// texts leave in as few segments (and wake the peer as few times) as the
// kernel can manage; clearing it sends what is held at once.
void set_cork(Connection& c, bool on) {
    const int value = on ? 1 : 0;
    ::setsockopt(beast::get_lowest_layer(c.ws).native_handle(), IPPROTO_TCP, TCP_CORK, &value, sizeof value);
}

asio::awaitable<void> send_loop(ConnectionPtr c, std::shared_ptr<DeviceQueue> queue, Backlog backlog) {
    const auto interval = c->run->timings.ping_interval;
    auto next_ping = Clock::now() + interval;
    error_code ec;
    bool corked = false;
    for (;;) {
        if (c->receive_ended) break;
        bool closed = false;
        if (auto text = queue->try_pop(closed)) {
            backlog->fetch_sub((*text)->size() + HubLimits::per_text_overhead, std::memory_order_acq_rel);
            if (!corked && queue->has_texts()) set_cork(*c, corked = true);
            c->ws.text(true);
            co_await c->ws.async_write(asio::buffer(**text), awaitable_ec(ec));
            if (ec) break;
            if (corked && !queue->has_texts()) set_cork(*c, corked = false);
        } else if (corked) {
            set_cork(*c, corked = false);
            continue;
        } else if (closed) {
            // Removed from the hub (a stop, or too far behind): say goodbye.
            co_await c->ws.async_close(websocket::close_code::normal, awaitable_ec(ec));
            break;
        } else if (!c->woken && Clock::now() < next_ping) {
            c->send_wake.expires_at(next_ping);
            co_await c->send_wake.async_wait(awaitable_ec(ec));
            c->woken = false;
            continue;
        }
        c->woken = false;
        if (Clock::now() >= next_ping) {
            next_ping = Clock::now() + interval;
            co_await c->ws.async_ping({}, awaitable_ec(ec));
            if (ec) break;
        }
    }
    if (ec || !c->receive_ended) c->drop();
    c->send_ended = true;
    c->send_done.cancel();
}

asio::awaitable<void> receive_loop(ConnectionPtr c, DeviceHub& hub, std::uint64_t id, bool hello,
                                   const std::optional<std::string>& token) {
    const DeviceTimings& limits = c->run->timings;
    const auto start = Clock::now();
    auto last_text = start;
    unsigned texts = 0;
    // A full client's every frame, pongs to our pings included, counts as a
    // sign of life; a hello client's control frames do not.
    if (!hello)
        c->ws.control_callback([weak = std::weak_ptr<Connection>(c)](websocket::frame_type kind, beast::string_view) {
            if (kind == websocket::frame_type::close) return;
            if (auto conn = weak.lock()) arm_read_deadline(conn, conn->run->timings.full_client_wait);
        });
    beast::flat_buffer buffer;
    for (;;) {
        Clock::duration wait = limits.full_client_wait;
        if (hello) {
            const auto now = Clock::now();
            wait = std::min<Clock::duration>(limits.hello_idle - (now - last_text),
                                             limits.hello_lifetime - (now - start));
            if (wait <= Clock::duration::zero()) break;
        }
        arm_read_deadline(c, wait);
        error_code ec;
        co_await c->ws.async_read(buffer, awaitable_ec(ec));
        if (ec) break;
        const std::string_view text(static_cast<const char*>(buffer.data().data()), buffer.size());
        if (c->ws.got_text()) {
            if (hello) {
                last_text = Clock::now();
                if (++texts > k_hello_texts) break;
            }
            // Read once for both: a relayed text may be 256 KiB. Beast has
            // checked that a text is UTF-8.
            if (const auto scan = local_server::scan_json(text)) {
                std::optional<std::string> nonce;
                if (!hello) nonce = read_challenge_nonce(*scan);
                if (nonce) send_to_device(hub, id, std::make_shared<const std::string>(proof_answer(*token, *nonce)));
                else route_device_message(hub, id, text, *scan);
            }
        }
        buffer.consume(buffer.size());
    }
    c->ws.control_callback();
    c->read_deadline.cancel();
}

asio::awaitable<void> run_device_socket(ConnectionPtr c, bool hello, std::optional<std::string> token) {
    DeviceHub& hub = *c->run->hub;
    auto queue = std::make_shared<DeviceQueue>();
    auto backlog = std::make_shared<std::atomic<std::uint64_t>>(0);
    queue->set_waker([weak = std::weak_ptr<Connection>(c), ex = c->executor] {
        asio::post(ex, [weak] {
            if (auto conn = weak.lock()) {
                conn->woken = true;
                conn->send_wake.cancel();
            }
        });
    });
#ifdef QUILL_HOME_SERVER_TEST_SEAMS
    if (c->run->before_device_joins) c->run->before_device_joins();
#endif
    const auto id = register_device(hub, c->run->id, QueueSender(queue), backlog, hello, c->record->address());
    if (!id) {
        if (id.error() == JoinRefusal::closed) {
            // The server stopped while this one was on its way in: the close
            // frame the stop gave the devices in the hub, answered or not
            // within the grace.
            arm_read_deadline(c, k_send_grace);
            error_code ec;
            co_await c->ws.async_close(websocket::close_code::normal, awaitable_ec(ec));
        }
        c->drop();
        co_return;
    }
    asio::co_spawn(c->executor, send_loop(c, queue, backlog), asio::detached);
    co_await receive_loop(c, hub, *id, hello, token);
    c->receive_ended = true;
    c->woken = true;
    c->send_wake.cancel();
    if (!c->send_ended) {
        // A send still under way to a peer that stopped reading would never
        // finish: give it a moment (a close frame in flight), then cut.
        arm_read_deadline(c, k_send_grace);
        c->send_done.expires_at(Clock::time_point::max());
        error_code ec;
        co_await c->send_done.async_wait(awaitable_ec(ec));
    }
    unregister_device(hub, *id);
    c->drop();
}

asio::awaitable<void> serve(ConnectionPtr c) {
    // A connection that is not a device by the deadline is dropped, even in
    // the middle of a read.
    c->deadline.expires_after(c->run->deadline);
    c->deadline.async_wait([weak = std::weak_ptr<Connection>(c)](error_code ec) {
        if (ec) return;
        if (auto conn = weak.lock(); conn && !conn->record->promoted()) conn->drop();
    });

    beast::flat_buffer buffer;
    http::request_parser<http::empty_body> parser;
    parser.header_limit(16 * 1024);
    error_code ec;
    co_await http::async_read_header(c->ws.next_layer(), buffer, parser, awaitable_ec(ec));
    if (ec == http::error::header_limit) {
        co_await refuse(c, 431, 11);
        co_return;
    }
    if (ec) {
        // A head that is not HTTP gets its answer; a client that left does not.
        if (local_server::is_malformed_http(ec))
            co_await refuse(c, 400, 11);
        else
            c->drop();
        co_return;
    }
    // An opening handshake has no body: what follows the head is the
    // client's first frames, so a declared body makes the request malformed.
    const bool has_body = !parser.is_done();
    RequestHead req = parser.release();
    const std::string_view target(req.target().data(), req.target().size());
    const auto mark = target.find('?');
    const std::string_view path = target.substr(0, mark);
    std::optional<std::string_view> query;
    if (mark != std::string_view::npos) query = target.substr(mark + 1);

    unsigned status = 0;
    if (has_body) status = 400;
    else if (path != "/") status = 404;
    else if (req.method() != http::verb::get) status = 405;
    else status = handshake_refusal(req);
    UpgradeDecision decision;
    if (status == 0) {
        decision = c->run->decide_upgrade(query, now_ms());
        status = decision.status;
    }
    if (status == 0 && !promote_connection(*c->record)) status = 503;
    if (status != 0) {
        co_await refuse(c, status, req.version());
        co_return;
    }
    c->deadline.cancel();
    c->ws.read_message_max(k_message_max);
    c->ws.auto_fragment(false);
    // Small relayed texts go out at once instead of waiting behind Nagle
    // for the acknowledgement of the one before.
    beast::get_lowest_layer(c->ws).set_option(tcp::no_delay(true), ec);
    co_await c->ws.async_accept(req, awaitable_ec(ec));
    if (ec) {
        c->drop();
        co_return;
    }
    co_await run_device_socket(c, decision.hello, std::move(decision.token));
}

}  // namespace

void serve_device_connection(tcp::socket socket, std::shared_ptr<AdmissionRecord> record,
                             std::shared_ptr<ServerRun> run) {
    auto c = std::make_shared<Connection>(std::move(socket), std::move(record), run);
    auto place = enter_run(run, [weak = std::weak_ptr<Connection>(c), ex = c->executor](bool admitted_too) {
        asio::post(ex, [weak, admitted_too] {
            if (auto conn = weak.lock(); conn && (admitted_too || !conn->record->promoted())) conn->drop();
        });
    });
    if (!place) return;  // the run is ending: the socket closes with `c`
    c->place = std::move(*place);
    const auto ex = c->executor;
    // Started from the connection's own strand, so that no part of the
    // coroutine's start runs on the accept loop's thread while its first
    // step already runs on the strand's.
    asio::post(ex, [c = std::move(c)]() mutable {
        const auto strand = c->executor;
        asio::co_spawn(strand, serve(std::move(c)), asio::detached);
    });
}

}  // namespace quill::home_server
