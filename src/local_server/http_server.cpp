#include "local_server/http_server.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <array>
#include <atomic>
#include <cerrno>
#include <iterator>
#include <map>
#include <mutex>

#include "core/io_result.hpp"
#include "core/log.hpp"
#include "core/private_files.hpp"
#include "core/runtime.hpp"
#include "core/unique_fd.hpp"
#include "local_server/malformed_http.hpp"

namespace quill::local_server {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Strand = asio::strand<asio::io_context::executor_type>;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

std::string error_text(const error_code& ec) {
    if (ec.category() == boost::system::system_category()) return errno_text(ec.value());
    return ec.message();
}

}  // namespace

struct Listener::Impl {
    explicit Impl(Strand s) : strand(s), acceptor(s) {}
    Strand strand;
    tcp::acceptor acceptor;  // used on `strand` only once serving
};

Listener::Listener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Listener::~Listener() = default;

Result<std::unique_ptr<Listener>> Listener::bind_loopback() {
    const std::string what = "could not bind loopback listener: ";
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) return fail(what + errno_text(errno));
    auto impl = std::make_unique<Impl>(asio::make_strand(Runtime::global().io()));
    error_code ec;
    impl->acceptor.assign(tcp::v4(), fd.get(), ec);
    if (ec) return fail(what + error_text(ec));
    fd.release();  // the acceptor owns it now
    impl->acceptor.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0), ec);
    if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return fail(what + error_text(ec));
    return std::unique_ptr<Listener>(new Listener(std::move(impl)));
}

Result<std::uint16_t> Listener::local_port() const {
    error_code ec;
    const auto ep = impl_->acceptor.local_endpoint(ec);
    if (ec) return fail("no local address: " + error_text(ec));
    if (ep.port() == 0) return fail("no local address: the system gave no port");
    return ep.port();
}

namespace {

constexpr auto k_await = asio::use_awaitable;

// ----- one exchange ----------------------------------------------------------

// What a handler's answer and an open stream share with the connection that
// writes them. The connection parks its coroutine in `waiter` while it
// waits; news posts it back onto the connection's strand (one hand-over per
// piece of news), or is kept for the next wait when nobody waits.
struct ExchangeState {
    explicit ExchangeState(Strand s) : strand(s) {}

    enum class Kind { waiting, response, stream };

    const Strand strand;

    std::mutex mutex;
    Kind kind = Kind::waiting;                      // guarded by mutex
    Response response;                              // guarded by mutex (the head of a stream)
    std::vector<std::string> chunks;                // guarded by mutex
    bool close_requested = false;                   // guarded by mutex
    bool ended = false;                             // guarded by mutex
    std::vector<std::function<void()>> end_actions; // guarded by mutex
    std::function<void()> waiter;                   // guarded by mutex; resumes the connection
    bool news = false;                              // guarded by mutex; came while nobody waited

    // Strand only: while the handler is being called, tasks it posts to this
    // connection wait here and run as soon as it has returned, without a
    // trip through the executor (which would hand the connection to another
    // thread).
    bool in_handler = false;
    std::vector<std::function<void()>> deferred;

    void signal() {
        std::unique_lock lock(mutex);
        wake_locked(lock);
    }

    bool answer(Kind k, Response r) {
        std::unique_lock lock(mutex);
        if (kind != Kind::waiting) return false;
        kind = k;
        response = std::move(r);
        wake_locked(lock);
        return true;
    }

    // Hands the waiting connection back to its strand (after letting go of
    // the lock; at once when called there), or keeps the news.
    void wake_locked(std::unique_lock<std::mutex>& lock) {
        if (!waiter) {
            news = true;
            return;
        }
        std::function<void()> resume = std::move(waiter);
        waiter = nullptr;
        lock.unlock();
        asio::dispatch(strand, std::move(resume));
    }

    // Marks the stream (or the never-opened exchange) ended and runs the
    // end actions once.
    void finish() {
        std::vector<std::function<void()>> actions;
        {
            std::lock_guard lock(mutex);
            if (ended) return;
            ended = true;
            actions.swap(end_actions);
            chunks.clear();
        }
        for (auto& a : actions) a();
    }
};

class StreamHandle final : public EventStream {
public:
    explicit StreamHandle(std::shared_ptr<ExchangeState> st) : st_(std::move(st)) {}
    bool write(std::string bytes) override {
        {
            std::lock_guard lock(st_->mutex);
            if (st_->ended || st_->close_requested) return false;
            st_->chunks.push_back(std::move(bytes));
        }
        st_->signal();
        return true;
    }
    void close() override {
        {
            std::lock_guard lock(st_->mutex);
            if (st_->ended || st_->close_requested) return;
            st_->close_requested = true;
        }
        st_->signal();
    }
    void on_end(std::function<void()> fn) override {
        {
            std::lock_guard lock(st_->mutex);
            if (!st_->ended) {
                st_->end_actions.push_back(std::move(fn));
                return;
            }
        }
        fn();
    }

private:
    std::shared_ptr<ExchangeState> st_;
};

class ExchangeHandle final : public Exchange {
public:
    explicit ExchangeHandle(std::shared_ptr<ExchangeState> st) : st_(std::move(st)) {}
    ~ExchangeHandle() override { st_->answer(ExchangeState::Kind::response, empty_response(500)); }

    void respond(Response response) override { st_->answer(ExchangeState::Kind::response, std::move(response)); }

    std::shared_ptr<EventStream> open_stream(Response head) override {
        auto stream = std::make_shared<StreamHandle>(st_);
        if (!st_->answer(ExchangeState::Kind::stream, std::move(head))) stream->close();
        return stream;
    }

    void post(std::function<void()> task) override {
        if (st_->strand.running_in_this_thread() && st_->in_handler) {
            st_->deferred.push_back(std::move(task));
            return;
        }
        asio::post(st_->strand, std::move(task));
    }

private:
    std::shared_ptr<ExchangeState> st_;
};

// ----- the server --------------------------------------------------------------

struct Connection {
    explicit Connection(Strand s) : strand(s), socket(s), watchdog(s) {}
    Strand strand;
    // used on `strand` only
    tcp::socket socket;
    bool idle = false;  // waiting for the next request
    asio::steady_timer watchdog;
    Clock::time_point deadline = Clock::time_point::max();  // of the read or write in progress
    bool timed_out = false;                                 // the watchdog cut the read or write in progress
    bool closed = false;
};

// A read phase (a request's head, then its body) and a write (an answer, a
// stream's piece) get the time limit; the watchdog notices when it passes.
// Without one on writes, a client that sends requests and never reads the
// answers would hold its connection, and one of the capped slots, forever.
void arm_deadline(Connection& c, std::chrono::milliseconds limit) {
    c.deadline = Clock::now() + limit;
    c.timed_out = false;
}
void disarm_deadline(Connection& c) { c.deadline = Clock::time_point::max(); }

// Cuts a read or write that passes its deadline by cancelling the socket's
// operations. One timer per connection that wakes at the deadline (or one
// period later when no read or write runs), so arming one costs no timer
// work.
asio::awaitable<void> watch_deadlines(std::shared_ptr<Connection> c, std::chrono::milliseconds period) {
    error_code ec;
    while (!c->closed) {
        const auto now = Clock::now();
        if (now >= c->deadline) {
            c->deadline = Clock::time_point::max();
            c->timed_out = true;
            c->socket.cancel(ec);
        }
        c->watchdog.expires_at(std::min(c->deadline, now + period));
        co_await c->watchdog.async_wait(asio::redirect_error(k_await, ec));
    }
}

struct ServerCore : std::enable_shared_from_this<ServerCore> {
    ServerCore(ServeOptions o, std::unique_ptr<Listener::Impl> l)
        : options(std::move(o)), listener(std::move(l)), slot_free(listener->strand) {}

    // constant after construction
    const ServeOptions options;
    const std::unique_ptr<Listener::Impl> listener;

    std::atomic<bool> draining{false};
    // Cancelled when a connection ends while the cap is reached; used on
    // the listener's strand only.
    asio::steady_timer slot_free;

    std::mutex mutex;
    std::map<std::uint64_t, std::weak_ptr<Connection>> connections;  // guarded by mutex
    std::uint64_t next_id = 0;                                      // guarded by mutex

    std::uint64_t add(const std::shared_ptr<Connection>& c) {
        std::lock_guard lock(mutex);
        connections.emplace(next_id, c);
        return next_id++;
    }
    void remove(std::uint64_t id) {
        bool was_full = false;
        {
            std::lock_guard lock(mutex);
            was_full = connections.size() >= options.limits.max_connections;
            connections.erase(id);
        }
        if (was_full) asio::post(listener->strand, [self = shared_from_this()] { self->slot_free.cancel(); });
    }
    bool full() {
        std::lock_guard lock(mutex);
        return connections.size() >= options.limits.max_connections;
    }

    void begin_drain() {
        draining.store(true);
        asio::post(listener->strand, [self = shared_from_this()] {
            error_code ec;
            self->listener->acceptor.close(ec);
            self->slot_free.cancel();
        });
        std::vector<std::shared_ptr<Connection>> live;
        {
            std::lock_guard lock(mutex);
            for (auto& [id, weak] : connections)
                if (auto c = weak.lock()) live.push_back(std::move(c));
        }
        for (auto& c : live)
            asio::post(c->strand, [c] {
                if (!c->idle) return;  // finishes its request, then sees `draining`
                error_code ec;
                c->socket.cancel(ec);
            });
    }
};

// A request body read into a std::string by appending: Beast's string body
// grows the string (zero-filling it) before copying each piece in, which
// for bodies of tens of megabytes costs a second pass over the memory.
struct RequestBody {
    using value_type = std::string;

    static std::uint64_t size(const value_type& body) { return body.size(); }

    class reader {
    public:
        template <bool isRequest, class Fields>
        reader(http::header<isRequest, Fields>&, value_type& body) : body_(body) {}

        void init(const boost::optional<std::uint64_t>& length, error_code& ec) {
            if (length) {
                if (*length > body_.max_size()) {
                    ec = http::error::buffer_overflow;
                    return;
                }
                body_.reserve(static_cast<std::size_t>(*length));
            }
            ec = {};
        }

        template <class ConstBufferSequence>
        std::size_t put(const ConstBufferSequence& buffers, error_code& ec) {
            std::size_t n = 0;
            for (const auto b : beast::buffers_range_ref(buffers)) {
                body_.append(static_cast<const char*>(b.data()), b.size());
                n += b.size();
            }
            ec = {};
            return n;
        }

        void finish(error_code& ec) { ec = {}; }

    private:
        value_type& body_;
    };
};
using RequestParser = http::request_parser<RequestBody>;

bool is_expect_continue(const RequestParser& parser) {
    const auto& req = parser.get();
    auto it = req.find(http::field::expect);
    return it != req.end() && beast::iequals(it->value(), "100-continue");
}

// Parses as much of the body as the buffer already holds. A small request's
// body comes with its head, and a read through the stream would then
// complete at once, yet by a trip through the executor that hands the
// connection to another thread. Leaves `ec` clear when more is to be read.
void parse_buffered_body(RequestParser& parser, beast::flat_buffer& buffer, error_code& ec) {
    parser.eager(true);
    while (!parser.is_done() && buffer.size() > 0) {
        const std::size_t used = parser.put(buffer.data(), ec);
        buffer.consume(used);
        if (ec == http::error::need_more) {
            ec = {};
            return;
        }
        if (ec || used == 0) return;
    }
}

// The most of a body the buffer holds unparsed: the parser takes a chunk's
// data as it comes, so only a chunk's size line (with its extensions) or the
// trailer waits here whole, and neither needs this much.
constexpr std::size_t k_unparsed_body_limit = 64 * 1024;

// Reads the rest of the body. Once the parser has asked for more, it must be
// handed more bytes than before, never the same ones again: a read comes
// first (Beast's own read begins by parsing what the buffer holds).
asio::awaitable<void> read_body(Connection& c, beast::flat_buffer& buffer, RequestParser& parser, error_code& ec) {
    parse_buffered_body(parser, buffer, ec);
    while (!ec && !parser.is_done()) {
        if (buffer.size() >= k_unparsed_body_limit) {
            ec = http::error::bad_chunk;
            co_return;
        }
        const std::size_t n = co_await c.socket.async_read_some(buffer.prepare(k_unparsed_body_limit),
                                                                asio::redirect_error(k_await, ec));
        if (ec == asio::error::eof) {
            // Complete only where the body ends with the connection.
            ec = {};
            parser.put_eof(ec);
            co_return;
        }
        if (ec) co_return;
        buffer.commit(n);
        parse_buffered_body(parser, buffer, ec);
    }
}

// Sends an answer the server makes itself, then closes without leaving
// unread bytes behind (which would reset the connection before the client
// read the answer): shut the sending side, read and discard until the
// client closes, for a few seconds at most.
asio::awaitable<void> refuse_and_close(std::shared_ptr<Connection> c, beast::flat_buffer& buffer, Response refusal,
                                       std::chrono::milliseconds write_limit) {
    http::response<http::string_body> res{static_cast<http::status>(refusal.status), 11};
    for (auto& [k, v] : refusal.headers) res.set(k, v);
    res.body() = std::move(refusal.body);
    res.keep_alive(false);
    res.prepare_payload();
    error_code ec;
    arm_deadline(*c, write_limit);
    co_await http::async_write(c->socket, res, asio::redirect_error(k_await, ec));
    disarm_deadline(*c);
    c->socket.shutdown(tcp::socket::shutdown_send, ec);
    asio::steady_timer limit(c->strand);
    limit.expires_after(std::chrono::seconds(5));
    limit.async_wait([c](const error_code& e) {
        if (e) return;
        error_code ignored;
        c->socket.close(ignored);
    });
    buffer.clear();
    std::array<char, 65536> sink{};
    for (std::uint64_t total = 0; total < (1ull << 30);) {
        const std::size_t n = co_await c->socket.async_read_some(asio::buffer(sink), asio::redirect_error(k_await, ec));
        if (ec) break;
        total += n;
    }
    limit.cancel();
    c->socket.close(ec);
}

// Completes on the exchange's strand at its next news (at once when news
// came since the last wait).
template <class Token>
auto async_wait_news(ExchangeState& st, Token&& token) {
    return asio::async_initiate<Token, void()>(
        [&st](auto handler) {
            auto parked = std::make_shared<decltype(handler)>(std::move(handler));
            std::function<void()> resume = [parked] { (*parked)(); };
            {
                std::lock_guard lock(st.mutex);
                if (!st.news) {
                    st.waiter = std::move(resume);
                    return;
                }
                st.news = false;
            }
            asio::post(st.strand, std::move(resume));
        },
        token);
}

// Waits for news until `ready` holds (checked under the lock).
template <class Ready>
asio::awaitable<void> wait_for(ExchangeState& st, Ready ready) {
    for (;;) {
        {
            std::lock_guard lock(st.mutex);
            if (ready()) co_return;
        }
        co_await async_wait_news(st, k_await);
    }
}

// Reads from a streaming connection only to learn when the client leaves.
asio::awaitable<void> watch_for_hangup(std::shared_ptr<Connection> c, std::shared_ptr<ExchangeState> st,
                                       std::shared_ptr<bool> gone) {
    std::array<char, 1024> sink{};
    error_code ec;
    while (!ec) co_await c->socket.async_read_some(asio::buffer(sink), asio::redirect_error(k_await, ec));
    *gone = true;  // same strand as the writer
    st->signal();
}

asio::awaitable<void> run_stream(std::shared_ptr<Connection> c, std::shared_ptr<ExchangeState> st,
                                 Response head, unsigned version, std::chrono::milliseconds write_limit) {
    http::response<http::empty_body> res{static_cast<http::status>(head.status), version};
    for (auto& [k, v] : head.headers) res.set(k, v);
    res.keep_alive(false);
    res.chunked(true);
    http::response_serializer<http::empty_body> sr{res};
    error_code ec;
    arm_deadline(*c, write_limit);
    co_await http::async_write_header(c->socket, sr, asio::redirect_error(k_await, ec));
    disarm_deadline(*c);
    auto gone = std::make_shared<bool>(false);
    if (!ec) asio::co_spawn(c->strand, watch_for_hangup(c, st, gone), asio::detached);
    while (!ec && !*gone) {
        std::vector<std::string> out;
        bool closing = false;
        co_await wait_for(*st, [&] { return !st->chunks.empty() || st->close_requested || *gone; });
        {
            std::lock_guard lock(st->mutex);
            out.swap(st->chunks);
            closing = st->close_requested;
        }
        // Each piece in time, or the stream ends (the watchdog's cut also
        // ends the hang-up watch).
        for (auto& piece : out) {
            if (piece.empty() || ec) continue;
            arm_deadline(*c, write_limit);
            co_await asio::async_write(c->socket, http::make_chunk(asio::buffer(piece)),
                                       asio::redirect_error(k_await, ec));
            disarm_deadline(*c);
        }
        if (closing && !ec) {
            arm_deadline(*c, write_limit);
            co_await asio::async_write(c->socket, http::make_chunk_last(), asio::redirect_error(k_await, ec));
            disarm_deadline(*c);
            break;
        }
    }
    st->finish();
    c->socket.shutdown(tcp::socket::shutdown_both, ec);
    c->socket.close(ec);
}

const Route* find_route(const ServeOptions& options, std::string_view path) {
    for (const auto& r : options.routes)
        if (r.path == path) return &r;
    return nullptr;
}

// The request without its body.
Request request_head(const http::request<RequestBody>& req) {
    Request out;
    out.method = std::string(req.method_string());
    const std::string_view target(req.target().data(), req.target().size());
    const auto q = target.find('?');
    out.path = std::string(target.substr(0, q));
    if (q != std::string_view::npos) out.query = std::string(target.substr(q + 1));
    out.headers.reserve(static_cast<std::size_t>(std::distance(req.begin(), req.end())));
    for (const auto& f : req) {
        std::string name(f.name_string());
        for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        out.headers.emplace_back(std::move(name), std::string(f.value()));
    }
    return out;
}

// What the head of a request decides: its handler, or the answer that
// refuses it (404, 405, or the admission's) before its body is read.
struct Routed {
    const Handler* handler = nullptr;
    std::optional<Response> refusal;
};

Routed route_request(const ServerCore& core, const Request& head) {
    const Route* route = find_route(core.options, head.path);
    if (!route) return {nullptr, empty_response(404)};
    const Handler* handler = nullptr;
    std::string allow;
    for (const auto& [method, h] : route->methods) {
        if (method == head.method) handler = &h;
        allow += (allow.empty() ? "" : ", ") + method;
    }
    if (!handler) {
        Response r = empty_response(405);
        r.headers.emplace_back("allow", allow);
        return {nullptr, std::move(r)};
    }
    if (core.options.admit) {
        try {
            if (auto refusal = core.options.admit(head)) return {nullptr, std::move(refusal)};
        } catch (const std::exception& e) {
            log::warn(core.options.log_target, "{} request check failed: {}", core.options.log_prefix, e.what());
            return {nullptr, empty_response(500)};
        }
    }
    return {handler, std::nullopt};
}

// Runs one request's handler and waits for its answer.
asio::awaitable<std::shared_ptr<ExchangeState>> dispatch(const ServerCore& core, std::shared_ptr<Connection> c,
                                                         const Handler& handler, Request request) {
    auto st = std::make_shared<ExchangeState>(c->strand);
    try {
        st->in_handler = true;
        handler(std::move(request), std::make_shared<ExchangeHandle>(st));
        st->in_handler = false;
        while (!st->deferred.empty()) {
            auto tasks = std::exchange(st->deferred, {});
            for (auto& task : tasks) task();
        }
    } catch (const std::exception& e) {
        st->in_handler = false;
        log::warn(core.options.log_target, "{} request handler failed: {}", core.options.log_prefix, e.what());
        st->answer(ExchangeState::Kind::response, empty_response(500));
    }
    co_await wait_for(*st, [&] { return st->kind != ExchangeState::Kind::waiting; });
    co_return st;
}

// Writes a whole answer within `limit`; the error of the write, if any.
asio::awaitable<error_code> write_response(Connection& c, Response response, unsigned version, bool keep_alive,
                                           std::chrono::milliseconds limit) {
    http::response<http::string_body> res{static_cast<http::status>(response.status), version};
    for (auto& [k, v] : response.headers) res.set(k, v);
    res.body() = std::move(response.body);
    res.keep_alive(keep_alive);
    res.prepare_payload();
    error_code ec;
    arm_deadline(c, limit);
    co_await http::async_write(c.socket, res, asio::redirect_error(k_await, ec));
    disarm_deadline(c);
    co_return ec;
}

// Serves the requests of one connection in turn. The order of answers: 431
// for an oversize head, 400 for one that is not HTTP, 408 for a head too
// slow to arrive, 413 for a declared body over the limit, 404 and 405, the
// admission's refusal; only then is the body read (413 when it grows over
// the limit as it comes, 408 when it is too slow) and the handler called.
asio::awaitable<void> run_connection(std::shared_ptr<ServerCore> core, std::shared_ptr<Connection> c,
                                     std::uint64_t id) {
    const ServeOptions& options = core->options;
    const auto timeout = options.limits.read_timeout;
    asio::co_spawn(c->strand, watch_deadlines(c, timeout), asio::detached);
    beast::flat_buffer buffer;
    error_code ec;
    for (;;) {
        if (core->draining.load()) break;
        RequestParser parser;
        parser.header_limit(64 * 1024);
        parser.body_limit(options.body_limit);
        c->idle = true;
        arm_deadline(*c, timeout);
        co_await http::async_read_header(c->socket, buffer, parser, asio::redirect_error(k_await, ec));
        c->idle = false;
        if (ec == http::error::body_limit) {
            co_await refuse_and_close(c, buffer, empty_response(413), timeout);
            break;
        }
        if (ec == http::error::header_limit) {
            co_await refuse_and_close(c, buffer, empty_response(431), timeout);
            break;
        }
        if (ec && c->timed_out) {
            // Part of a request came, too slowly; a connection that only
            // waited between requests just ends.
            if (parser.got_some() || buffer.size() > 0) co_await refuse_and_close(c, buffer, empty_response(408), timeout);
            break;
        }
        if (ec) {
            // The client left or sent something that is not HTTP.
            if (is_malformed_http(ec))
                co_await refuse_and_close(c, buffer, empty_response(400), timeout);
            break;
        }
        arm_deadline(*c, timeout);  // the body's own time
        if (auto n = parser.content_length(); n && *n > options.body_limit) {
            co_await refuse_and_close(c, buffer, empty_response(413), timeout);
            break;
        }

        auto& req = parser.get();
        const unsigned version = req.version();
        const bool keep_alive = req.keep_alive();
        Request request = request_head(req);
        Routed routed = route_request(*core, request);
        if (routed.refusal) {
            if (!parser.is_done()) {
                // The body stays unread.
                co_await refuse_and_close(c, buffer, std::move(*routed.refusal), timeout);
                break;
            }
            disarm_deadline(*c);
            const bool again = keep_alive && !core->draining.load();
            ec = co_await write_response(*c, std::move(*routed.refusal), version, again, timeout);
            if (ec || !again) break;
            continue;
        }
        if (is_expect_continue(parser) && !parser.is_done()) {
            static constexpr std::string_view k_continue = "HTTP/1.1 100 Continue\r\n\r\n";
            co_await asio::async_write(c->socket, asio::buffer(k_continue), asio::redirect_error(k_await, ec));
            if (ec) break;
            arm_deadline(*c, timeout);
        }
        co_await read_body(*c, buffer, parser, ec);
        if (ec == http::error::body_limit) {
            co_await refuse_and_close(c, buffer, empty_response(413), timeout);
            break;
        }
        if (ec && c->timed_out) {
            co_await refuse_and_close(c, buffer, empty_response(408), timeout);
            break;
        }
        if (is_malformed_http(ec)) {
            // A body that is not HTTP (a chunk's size line or trailer).
            co_await refuse_and_close(c, buffer, empty_response(400), timeout);
            break;
        }
        if (ec) break;
        disarm_deadline(*c);
        request.body = std::move(req.body());

        auto st = co_await dispatch(*core, c, *routed.handler, std::move(request));
        Response response;
        bool stream = false;
        {
            std::lock_guard lock(st->mutex);
            stream = st->kind == ExchangeState::Kind::stream;
            response = std::move(st->response);
        }
        if (stream) {
            co_await run_stream(c, st, std::move(response), version, timeout);
            break;
        }
        st->finish();
        const bool again = keep_alive && !core->draining.load();
        ec = co_await write_response(*c, std::move(response), version, again, timeout);
        if (ec || !again) break;
    }
    c->closed = true;
    c->watchdog.cancel();
    c->socket.shutdown(tcp::socket::shutdown_send, ec);
    c->socket.close(ec);
    core->remove(id);
}

bool transient_accept_error(int err) {
    return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
}

asio::awaitable<void> accept_loop(std::shared_ptr<ServerCore> core) {
    auto& acceptor = core->listener->acceptor;
    auto& io = Runtime::global().io();
    error_code ec;
    for (;;) {
        // At the cap, further clients wait in the system's queue.
        while (core->full() && !core->draining.load()) {
            core->slot_free.expires_at(asio::steady_timer::time_point::max());
            co_await core->slot_free.async_wait(asio::redirect_error(k_await, ec));
        }
        if (core->draining.load()) break;
        co_await acceptor.async_wait(tcp::acceptor::wait_read, asio::redirect_error(k_await, ec));
        if (ec == asio::error::operation_aborted || core->draining.load()) break;  // orderly end
        if (ec) {
            log::warn(core->options.log_target, "{} listener stopped: {}", core->options.log_prefix, error_text(ec));
            break;
        }
        UniqueFd fd(::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (!fd) {
            const int err = errno;
            if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR || err == ECONNABORTED || err == EPROTO) continue;
            if (transient_accept_error(err)) {
                // Out of descriptors or memory for now: give the system a moment.
                asio::steady_timer pause(core->listener->strand);
                pause.expires_after(std::chrono::milliseconds(100));
                co_await pause.async_wait(asio::redirect_error(k_await, ec));
                continue;
            }
            log::warn(core->options.log_target, "{} listener stopped: {}", core->options.log_prefix, errno_text(err));
            break;
        }
        int one = 1;
        ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        auto c = std::make_shared<Connection>(asio::make_strand(io));
        c->socket.assign(tcp::v4(), fd.get(), ec);
        if (ec) continue;
        fd.release();  // the socket owns it now
        const std::uint64_t id = core->add(c);
        asio::co_spawn(c->strand, run_connection(core, c, id), asio::detached);
    }
    acceptor.close(ec);
}

}  // namespace

void serve(std::unique_ptr<Listener> listener, ServeOptions options, ShutdownReceiver shutdown) {
    auto core = std::make_shared<ServerCore>(std::move(options), std::move(listener->impl_));
    std::move(shutdown).on_shutdown([weak = std::weak_ptr<ServerCore>(core)] {
        if (auto c = weak.lock()) c->begin_drain();
    });
    const Strand strand = core->listener->strand;
    asio::co_spawn(strand, accept_loop(std::move(core)), asio::detached);
}

}  // namespace quill::local_server
