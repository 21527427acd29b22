// The HTTP frame against curl and raw sockets: routing refusals, the body
// limit, event streams and the graceful end.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "curl_client.hpp"
#include "raw_client.hpp"
#include "core/log.hpp"
#include "local_server/http_server.hpp"

namespace quill::local_server {
namespace {
using namespace std::chrono_literals;
using quill::testing::curl;
using quill::testing::local_url;
using quill::testing::RawClient;
namespace fs = std::filesystem;

// Far more than the system buffers between a server and a client that
// does not read.
constexpr std::size_t k_big_answer = 32u << 20;

// A server with a few test routes; `shutdown` ends it.
struct TestServer {
    std::uint16_t port = 0;
    std::optional<ShutdownSender> shutdown;
    std::atomic<std::uint64_t> last_body_size{0};
    std::atomic<bool> slow_started{false};
    std::shared_ptr<EventStream> stream;
    std::mutex mutex;

    explicit TestServer(ConnectionLimits limits = {}, Admission admit = {}) {
        auto listener = Listener::bind_loopback();
        EXPECT_TRUE(listener) << listener.error();
        port = *(*listener)->local_port();
        auto [tx, rx] = shutdown_channel();
        shutdown.emplace(std::move(tx));
        ServeOptions options;
        options.log_target = "quill_mark_lib::test";
        options.log_prefix = "[test]";
        options.limits = limits;
        options.admit = std::move(admit);
        options.routes = {
            Route{"/echo",
                  {{"POST",
                    [this](Request r, ExchangePtr ex) {
                        last_body_size = r.body.size();
                        ex->respond(json_response(200, "{\"size\":" + std::to_string(r.body.size()) + ",\"query\":\"" +
                                                           r.query + "\"}"));
                    }},
                   {"PUT", [](Request, ExchangePtr ex) { ex->respond(empty_response(204)); }}}},
            Route{"/slow",
                  {{"GET",
                    [this](Request, ExchangePtr ex) {
                        slow_started = true;
                        std::thread([ex] {
                            std::this_thread::sleep_for(400ms);
                            ex->respond(json_response(200, "\"late\""));
                        }).detach();
                    }}}},
            Route{"/forgets", {{"GET", [](Request, ExchangePtr) {}}}},
            Route{"/body", {{"POST", [](Request r, ExchangePtr ex) { ex->respond(Response{200, {}, r.body}); }}}},
            Route{"/big",
                  {{"GET", [](Request, ExchangePtr ex) { ex->respond(Response{200, {}, std::string(k_big_answer, 'b')}); }}}},
            Route{"/stream",
                  {{"GET",
                    [this](Request, ExchangePtr ex) {
                        auto s = ex->open_stream(Response{200, {{"content-type", "text/event-stream"}}, {}});
                        s->write("first\n");
                        std::lock_guard lock(mutex);
                        stream = s;
                    }}}},
        };
        serve(std::move(*listener), std::move(options), std::move(rx));
    }
    std::string url(const std::string& path) const { return local_url(port, path); }
};

// Made once per size and removed when the process ends.
const fs::path& big_file(std::uint64_t size) {
    struct Files : std::map<std::uint64_t, fs::path> {
        ~Files() {
            std::error_code ec;
            for (const auto& [_, path] : *this) fs::remove(path, ec);
        }
    };
    static Files files;
    auto& p = files[size];
    if (p.empty()) {
        p = fs::temp_directory_path() / ("quill-http-body-" + std::to_string(::getpid()) + "-" + std::to_string(size));
        std::ofstream out(p, std::ios::binary);
        std::string block(1 << 20, 'a');
        for (std::uint64_t left = size; left > 0;) {
            const auto n = std::min<std::uint64_t>(left, block.size());
            out.write(block.data(), static_cast<std::streamsize>(n));
            left -= n;
        }
    }
    return p;
}

TEST(HttpFrame, ReportsTheBoundPortAndRoutes) {
    TestServer s;
    EXPECT_NE(s.port, 0);
    auto ok = curl({"-X", "POST", "--data-binary", "abc", s.url("/echo?x=1&y")});
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(ok.body, R"({"size":3,"query":"x=1&y"})");
    EXPECT_EQ(ok.headers["content-type"], "application/json");

    auto missing = curl({s.url("/nowhere")});
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.body, "");

    auto wrong = curl({"-X", "DELETE", s.url("/echo")});
    EXPECT_EQ(wrong.status, 405);
    EXPECT_EQ(wrong.body, "");
    EXPECT_EQ(wrong.headers["allow"], "POST, PUT");
}

TEST(HttpFrame, BodyLimitIsExactAndAnswered413BeforeTheHandler) {
    TestServer s;
    const std::string exact = "@" + big_file(k_body_limit).string();
    const std::string over = "@" + big_file(k_body_limit + 1).string();

    auto at_limit = curl({"-X", "POST", "--data-binary", exact, s.url("/echo")});
    EXPECT_EQ(at_limit.status, 200);
    EXPECT_EQ(s.last_body_size.load(), k_body_limit);

    s.last_body_size = 0;
    // With curl's "Expect: 100-continue" (the body is never sent) ...
    auto refused = curl({"-X", "POST", "--data-binary", over, s.url("/echo")});
    EXPECT_EQ(refused.status, 413);
    // ... without it (the body arrives and is drained) ...
    auto refused_no_expect = curl({"-X", "POST", "-H", "Expect:", "--data-binary", over, s.url("/echo")});
    EXPECT_EQ(refused_no_expect.status, 413);
    // ... and in chunks, where the size shows only as the body comes.
    auto refused_chunked = curl(
        {"-X", "POST", "-H", "Transfer-Encoding: chunked", "-H", "Expect:", "--data-binary", over, s.url("/echo")});
    EXPECT_EQ(refused_chunked.status, 413);
    // Even a path that is not routed is refused for its size first.
    auto unrouted = curl({"-X", "POST", "--data-binary", over, s.url("/nowhere")});
    EXPECT_EQ(unrouted.status, 413);
    EXPECT_EQ(s.last_body_size.load(), 0u);
}

TEST(HttpFrame, HandlerThatForgetsToAnswerGets500) {
    TestServer s;
    EXPECT_EQ(curl({s.url("/forgets")}).status, 500);
}

TEST(HttpFrame, MalformedRequestIs400) {
    TestServer s;
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(s.port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    const std::string junk = "NOT HTTP AT ALL\r\n\r\n";
    ASSERT_EQ(::write(fd, junk.data(), junk.size()), static_cast<ssize_t>(junk.size()));
    std::string reply;
    char buf[512];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) reply.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 400")) << reply;
}

TEST(HttpFrame, StreamSendsWhatIsWrittenUntilClosed) {
    TestServer s;
    std::thread closer([&] {
        ASSERT_TRUE(quill::testing::eventually([&] {
            std::lock_guard lock(s.mutex);
            return s.stream != nullptr;
        }));
        std::shared_ptr<EventStream> st;
        {
            std::lock_guard lock(s.mutex);
            st = s.stream;
        }
        EXPECT_TRUE(st->write("second\n"));
        bool ended = false;
        st->close();
        st->on_end([&] { ended = true; });
        EXPECT_TRUE(quill::testing::eventually([&] { return ended; }));
        EXPECT_FALSE(st->write("after the end"));
    });
    auto r = curl({"-N", s.url("/stream")});
    closer.join();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "first\nsecond\n");
    EXPECT_EQ(r.headers["transfer-encoding"], "chunked");
}

TEST(HttpFrame, StreamEndsWhenTheClientLeaves) {
    TestServer s;
    auto r = curl({"-N", "--max-time", "2", s.url("/stream")});
    EXPECT_EQ(r.body, "first\n");
    std::shared_ptr<EventStream> st;
    {
        std::lock_guard lock(s.mutex);
        st = s.stream;
    }
    ASSERT_TRUE(st);
    std::atomic<bool> ended{false};
    st->on_end([&] { ended = true; });
    EXPECT_TRUE(quill::testing::eventually([&] { return ended.load(); }));
}

TEST(HttpFrame, GracefulEndFinishesRequestsInProgressAndRefusesNewOnes) {
    TestServer s;
    quill::testing::HttpReply slow;
    std::thread client([&] { slow = curl({s.url("/slow")}); });
    ASSERT_TRUE(quill::testing::eventually([&] { return s.slow_started.load(); }));
    s.shutdown->send();  // while the handler still works on the request
    client.join();
    EXPECT_EQ(slow.status, 200);
    EXPECT_EQ(slow.body, "\"late\"");
    auto after = curl({"--max-time", "5", s.url("/echo")});
    EXPECT_EQ(after.status, 0);
    EXPECT_EQ(after.curl_exit, 7) << after.curl_err;  // could not connect
}

// ----- slow clients and many clients ---------------------------------------------

std::string head_of(std::string_view method, std::string_view path, std::uint16_t port,
                    std::string_view more_headers = {}) {
    return std::string(method) + " " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
           "\r\n" + std::string(more_headers) + "\r\n";
}

struct SlowCase {
    const char* what;
    std::string sent;  // then the client goes quiet; "{port}" is not needed
    bool answered_408;  // else closed without an answer
};

TEST(HttpFrame, SlowRequestsAreCutAfterTheReadTimeout) {
    ConnectionLimits limits;
    limits.read_timeout = 300ms;
    TestServer s(limits);
    const SlowCase cases[] = {
        {"half a head", "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Le", true},
        {"a head without its body", head_of("POST", "/echo", s.port, "Content-Length: 10\r\n") + "abc", true},
        {"nothing at all", "", false},
    };
    for (const auto& c : cases) {
        RawClient client(s.port);
        ASSERT_TRUE(client.connected());
        const auto t0 = std::chrono::steady_clock::now();
        ASSERT_TRUE(client.send(c.sent));
        std::string got;
        EXPECT_TRUE(client.closed_within(5s, &got)) << c.what;
        EXPECT_GE(std::chrono::steady_clock::now() - t0, 250ms) << c.what;
        if (c.answered_408) {
            EXPECT_TRUE(got.starts_with("HTTP/1.1 408")) << c.what << ": " << got;
        } else {
            EXPECT_EQ(got, "") << c.what;
        }
    }
    EXPECT_EQ(s.last_body_size.load(), 0u);
    // A connection that keeps to the time is served, also after a wait
    // between its requests that is shorter than the limit.
    RawClient client(s.port);
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(client.send(head_of("PUT", "/echo", s.port, "Content-Length: 0\r\n")));
        EXPECT_TRUE(client.read_head(2s).starts_with("HTTP/1.1 204")) << i;
        std::this_thread::sleep_for(150ms);
    }
}

// A client that sends `request` and never reads, with a small receive
// buffer so that the server's writes to it soon stall.
struct NonReadingClient {
    explicit NonReadingClient(std::uint16_t port, const std::string& request)
        : fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        const int small = 4096;
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sent = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
               ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
    }
    ~NonReadingClient() { ::close(fd); }
    int fd;
    bool sent = false;
};

// An answer the client does not take in time ends its connection, so a
// client that never reads holds no slot for good: with a cap of one, the
// next client is served once the write has been cut.
TEST(HttpFrame, AnAnswerTheClientDoesNotTakeIsCutAfterTheTimeout) {
    ConnectionLimits limits;
    limits.max_connections = 1;
    limits.read_timeout = 300ms;
    TestServer s(limits);
    NonReadingClient stalled(s.port, head_of("GET", "/big", s.port));
    ASSERT_TRUE(stalled.sent);
    std::this_thread::sleep_for(100ms);  // the stalled client has the slot
    auto next = curl({"--max-time", "15", "-X", "POST", "--data-binary", "abc", s.url("/echo")});
    EXPECT_EQ(next.status, 200) << next.curl_err;
    EXPECT_EQ(next.body, R"({"size":3,"query":""})");
}

// A stream may wait between pieces as long as it likes, but a piece the
// client does not take in time ends it.
TEST(HttpFrame, AStreamPieceTheClientDoesNotTakeEndsTheStream) {
    ConnectionLimits limits;
    limits.read_timeout = 300ms;
    TestServer s(limits);
    auto open_stream = [&] {
        std::shared_ptr<EventStream> st;
        EXPECT_TRUE(quill::testing::eventually([&] {
            std::lock_guard lock(s.mutex);
            st = std::exchange(s.stream, nullptr);
            return st != nullptr;
        }));
        return st;
    };
    {
        RawClient reader(s.port);
        ASSERT_TRUE(reader.send(head_of("GET", "/stream", s.port)));
        auto st = open_stream();
        ASSERT_TRUE(st);
        EXPECT_TRUE(reader.read_head(2s).starts_with("HTTP/1.1 200"));
        std::this_thread::sleep_for(1s);  // idle for several time limits
        EXPECT_TRUE(st->write("later\n"));
        std::string got;
        st->close();
        EXPECT_TRUE(reader.closed_within(5s, &got));
        EXPECT_NE(got.find("later\n"), std::string::npos) << got;
    }
    NonReadingClient stalled(s.port, head_of("GET", "/stream", s.port));
    ASSERT_TRUE(stalled.sent);
    auto st = open_stream();
    ASSERT_TRUE(st);
    std::atomic<bool> ended{false};
    st->on_end([&] { ended = true; });
    EXPECT_TRUE(st->write(std::string(k_big_answer, 's')));
    EXPECT_TRUE(quill::testing::eventually([&] { return ended.load(); }, 15s));
}

TEST(HttpFrame, TheConnectionAfterTheCapWaitsForAFreeSlot) {
    TestServer s;  // the default cap
    const std::size_t cap = ConnectionLimits{}.max_connections;
    ASSERT_EQ(cap, 64u);
    const std::string put = head_of("PUT", "/echo", s.port, "Content-Length: 0\r\n");
    std::vector<std::unique_ptr<RawClient>> held;
    for (std::size_t i = 0; i < cap; ++i) {
        auto c = std::make_unique<RawClient>(s.port);
        ASSERT_TRUE(c->connected());
        ASSERT_TRUE(c->send(put));
        ASSERT_TRUE(c->read_head(5s).starts_with("HTTP/1.1 204")) << i;  // served, and kept open
        held.push_back(std::move(c));
    }
    RawClient extra(s.port);  // queued by the system, not served
    ASSERT_TRUE(extra.connected());
    ASSERT_TRUE(extra.send(put));
    EXPECT_EQ(extra.read_head(700ms), "");
    held.front()->close();
    EXPECT_TRUE(extra.read_head(5s).starts_with("HTTP/1.1 204"));
}

TEST(HttpFrame, AdmissionIsDecidedFromTheHeadBeforeTheBody) {
    std::atomic<int> admitted{0};
    TestServer s({}, [&](const Request& head) -> std::optional<Response> {
        EXPECT_TRUE(head.body.empty());
        if (!head.header("x-let-in")) return json_response(401, "\"no\"");
        ++admitted;
        return std::nullopt;
    });
    constexpr std::uint64_t k_size = 70ull << 20;
    const std::string head = head_of("POST", "/echo", s.port, "Content-Length: " + std::to_string(k_size) + "\r\n");
    {
        // The answer comes while the body has not been sent, and says the
        // connection ends (its body is not read).
        RawClient client(s.port);
        ASSERT_TRUE(client.send(head));
        const std::string got = client.read_head(5s);
        EXPECT_TRUE(got.starts_with("HTTP/1.1 401")) << got;
        EXPECT_NE(got.find("Connection: close"), std::string::npos) << got;
    }
    // Routing still comes first, and an oversize body first of all.
    EXPECT_EQ(curl({"-X", "POST", "--data-binary", "abc", s.url("/nowhere")}).status, 404);
    EXPECT_EQ(curl({"-X", "DELETE", s.url("/echo")}).status, 405);
    auto refused = curl({"-X", "POST", "--data-binary", "abc", s.url("/echo")});
    EXPECT_EQ(refused.status, 401);
    EXPECT_EQ(refused.body, "\"no\"");
    EXPECT_EQ(curl({"-X", "POST", "--data-binary", "@" + big_file(k_body_limit + 1).string(), s.url("/echo")}).status,
              413);
    // A refusal of a request without a body keeps the connection for the next.
    RawClient client(s.port);
    ASSERT_TRUE(client.send(head_of("PUT", "/echo", s.port, "Content-Length: 0\r\n")));
    EXPECT_TRUE(client.read_head(5s).starts_with("HTTP/1.1 401"));
    ASSERT_TRUE(client.send(head_of("PUT", "/echo", s.port, "Content-Length: 0\r\nx-let-in: 1\r\n")));
    EXPECT_TRUE(client.read_head(5s).starts_with("HTTP/1.1 204"));
    EXPECT_EQ(admitted.load(), 1);
    EXPECT_EQ(s.last_body_size.load(), 0u);
}

// A chunked body that is not HTTP is answered 400, however its bytes
// arrive: a size line ended by a bare line feed (which, handed to the parser
// again before more came, once broke the parser's own checks), a size that
// is not hex, and a size line that never ends. The server goes on serving.
TEST(HttpFrame, MalformedChunkedBodiesAre400) {
    TestServer s;
    const std::string head = "POST /body HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n";
    struct Case {
        const char* what;
        std::vector<std::string> pieces;  // sent with a pause between them
    };
    const Case cases[] = {
        {"bare line feed, with the head", {head + "0\n\r\n", "\r\n"}},
        {"bare line feed, after the head", {head, "0\n\r\n", "\r\n"}},
        {"bare line feed in a data chunk", {head + "5\nhello\r\n0\r\n\r\n"}},
        {"size not hex", {head + "zz\r\nhello\r\n0\r\n\r\n"}},
        {"size line that never ends", {head + "5;" + std::string(70 * 1024, 'a')}},
    };
    for (const auto& c : cases) {
        RawClient client(s.port);
        for (std::size_t i = 0; i < c.pieces.size(); ++i) {
            if (i > 0) std::this_thread::sleep_for(50ms);
            client.send(c.pieces[i]);  // the server may close before the last piece
        }
        std::string got;
        EXPECT_TRUE(client.closed_within(5s, &got)) << c.what;
        EXPECT_TRUE(got.starts_with("HTTP/1.1 400")) << c.what << ": " << got;
        EXPECT_EQ(curl({"-X", "POST", "--data-binary", "after", s.url("/body")}).body, "after") << c.what;
    }
}

// However the bytes of a body arrive (with the head, split across reads,
// chunked, or followed by the next request), the handler gets all of it and
// the next request is served from what is left.
TEST(HttpFrame, BodiesAreWholeHoweverTheyArrive) {
    TestServer s;
    const std::string post = "POST /body HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    const std::string last = post + "Content-Length: 3\r\nConnection: close\r\n\r\nend";
    struct Case {
        const char* what;
        std::vector<std::string> pieces;  // sent with a pause between them
        std::vector<std::string> bodies;  // the answers, in order
    };
    const Case cases[] = {
        {"with the head", {post + "Content-Length: 5\r\n\r\nhello" + last}, {"hello", "end"}},
        {"split", {post + "Content-Length: 11\r\n\r\nhello", " world", last}, {"hello world", "end"}},
        {"head alone", {post + "Content-Length: 2\r\n\r\n", "ok" + last}, {"ok", "end"}},
        {"chunked", {post + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r", "\n world\r\n0\r\n\r\n", last},
         {"hello world", "end"}},
        {"pipelined", {post + "Content-Length: 1\r\n\r\na" + post + "Content-Length: 2\r\n\r\nbc" + last},
         {"a", "bc", "end"}},
    };
    for (const auto& c : cases) {
        RawClient client(s.port);
        for (std::size_t i = 0; i < c.pieces.size(); ++i) {
            if (i > 0) std::this_thread::sleep_for(50ms);
            ASSERT_TRUE(client.send(c.pieces[i])) << c.what;
        }
        std::string got;
        EXPECT_TRUE(client.closed_within(5s, &got)) << c.what;
        std::vector<std::string> bodies;
        for (std::size_t at = 0; (at = got.find("HTTP/1.1 200", at)) != std::string::npos;) {
            const auto length_at = got.find("Content-Length: ", at);
            const auto head_end = got.find("\r\n\r\n", at);
            ASSERT_NE(length_at, std::string::npos) << c.what << ": " << got;
            ASSERT_NE(head_end, std::string::npos) << c.what << ": " << got;
            const std::size_t length = std::stoul(got.substr(length_at + 16));
            bodies.push_back(got.substr(head_end + 4, length));
            at = head_end + 4 + length;
        }
        EXPECT_EQ(bodies, c.bodies) << c.what << ": " << got;
    }
}

// The listening socket of `port`, found among this process's descriptors.
int listening_fd(std::uint16_t port) {
    for (int fd = 0; fd < 4096; ++fd) {
        sockaddr_in addr{};
        socklen_t len = sizeof addr;
        int listening = 0;
        socklen_t optlen = sizeof listening;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || addr.sin_family != AF_INET) continue;
        if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &optlen) != 0 || !listening) continue;
        if (ntohs(addr.sin_port) == port) return fd;
    }
    return -1;
}

TEST(HttpFrame, AListenerThatFailsForGoodIsLoggedOnce) {
    std::vector<log::Record> records;
    std::mutex m;
    auto previous = log::set_observer([&](const log::Record& r) {
        std::lock_guard lock(m);
        if (r.target == "quill_mark_lib::test") records.push_back(r);
    });
    {
        TestServer s;
        const int fd = listening_fd(s.port);
        ASSERT_GE(fd, 0);
        // Shutting a listening socket down makes every accept fail with EINVAL.
        ASSERT_EQ(::shutdown(fd, SHUT_RDWR), 0);
        EXPECT_TRUE(quill::testing::eventually([&] {
            std::lock_guard lock(m);
            return !records.empty();
        }));
        s.shutdown->send();  // an orderly end afterwards adds nothing
        std::this_thread::sleep_for(100ms);
    }
    log::set_observer(std::move(previous));
    std::lock_guard lock(m);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, log::Level::warn);
    EXPECT_EQ(records[0].message, "[test] listener stopped: Invalid argument (os error 22)");
}

}  // namespace
}  // namespace quill::local_server
