// The home server with real clients: `ws` from npm for most, Debian's
// python3-websockets for a device written from the protocol document. Each
// client binds its own 127.0.0.x source, so the per-address caps see
// distinct peers.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "child_run.hpp"
#include "server_fixture.hpp"

namespace quill::testing {
namespace {
using namespace std::chrono_literals;

using HomeServer = HomeServerFixture;

// Runs the server in this process and checks what clients see of it: statuses, messages, closes
// and their timing. A test changes timings in state before start(), opens clients under ids of its
// choice and waits for events of those ids. A proof query makes a full client, hello=1 a
// restricted one. is() checks such an event and is false for a null one, so a wait that brought
// nothing fails the assertion before a field is read. A ping is often sent as a barrier: its pong
// shows that the same client's earlier texts were handled.
bool is(const JsonEvent& e, const char* ev) { return !e.is_null() && e["ev"] == ev; }

TEST_F(HomeServer, PythonDevicePairsRelaysChecksTheHostAndCannotReplay) {
    start();
    const auto r = run_child({"/usr/bin/python3", QUILL_HOME_TEST_DIR "/python_device.py", std::to_string(port), token, "127.0.0.3"});
    // The exit code comes first, with both outputs in the failure message, because parsing the
    // output of a failed script would throw and hide the cause.
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    const auto out = nlohmann::json::parse(r.out);
    EXPECT_EQ(out["relayed"], nlohmann::json::parse(R"({"type":"publish","topic":"room","data":{"hello":"from python"}})"));
    EXPECT_EQ(out["hostProofOk"], true);
    EXPECT_EQ(out["pong"], R"({"type":"pong"})");
    EXPECT_EQ(out["replay"], 401);
}

TEST_F(HomeServer, EveryRefusalIsClosedAndSaysConnectionClose) {
    start();
    peers.ws("none", port, "127.0.0.2", std::nullopt);
    peers.ws("bad", port, "127.0.0.2", "ts=1&nonce=abcdefabcdefabcd&proof=00");
    // Timestamp and nonce are fresh here, so the token is the one thing wrong with this proof.
    peers.ws("old", port, "127.0.0.2", proof_query("not-the-token"));
    for (const char* id : {"none", "bad", "old"}) {
        const auto e = peers.outcome(id);
        ASSERT_TRUE(is(e, "status")) << id << " " << e.dump();
        EXPECT_EQ(e["status"], 401) << id;
        EXPECT_EQ(e["connection"], "close") << id;
    }
    struct Raw {
        std::string request;
        std::string status_line;
    };
    // These go out as plain TCP text, which allows requests a WebSocket client would not make. The
    // last one is a complete upgrade except for its version, 8 where the protocol's standard has
    // 13.
    const Raw raws[] = {
        {"GET /other HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 404"},
        {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", "HTTP/1.1 405"},
        {"GET /?hello=1 HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400"},  // not an upgrade: never reaches the check
        {"GET /?hello=1 HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 8\r\n\r\n",
         "HTTP/1.1 426"},
    };
    int n = 0;
    for (const auto& raw : raws) {
        const std::string id = "raw" + std::to_string(n++);
        peers.send({{"op", "tcp"}, {"id", id}, {"port", port}, {"addr", "127.0.0.2"}});
        ASSERT_TRUE(is(peers.wait_event(id, "tcp-open"), "tcp-open"));
        peers.send({{"op", "tcpsend"}, {"id", id}, {"text", raw.request}});
        const auto end = peers.wait_event(id, "tcp-end", 5s);
        ASSERT_TRUE(is(end, "tcp-end")) << raw.request;  // the server closed it
        // TCP may deliver an answer in several pieces. They are joined after the connection has
        // ended, when no more can follow, and then searched.
        std::string answer;
        for (const auto& d : peers.events_of(id, "tcp-data")) answer += d["text"].get<std::string>();
        EXPECT_TRUE(answer.starts_with(raw.status_line)) << answer;
        EXPECT_NE(answer.find("\r\nConnection: close\r\n"), std::string::npos) << answer;
    }
    EXPECT_EQ(info().clients, 0u);
}

TEST_F(HomeServer, OwnPublishComesBackAndHelloPublishesCarryTheRealAddress) {
    start();
    peers.ws("full", port, "127.0.0.2", proof_query());
    peers.ws("hello", port, "127.0.0.4", "hello=1");
    ASSERT_TRUE(is(peers.outcome("full"), "open"));
    ASSERT_TRUE(is(peers.outcome("hello"), "open"));
    // Sent before the subscribe, so it must not come back; the exact message list at the end of
    // the test would show it.
    peers.text("full", R"({"type":"publish","topic":"quillmark-home-hello","data":{"x":1}})");  // not joined
    peers.text("full", R"({"type":"subscribe","topics":["quillmark-home-hello"]})");
    peers.text("hello", R"({"type":"subscribe","topics":["quillmark-home-hello"]})");
    peers.text("full", R"({"type":"ping"})");
    // The pong proves that the subscribe was handled before the hello client publishes; without
    // this wait the relay could miss the full client.
    ASSERT_FALSE(peers.wait_for([](const JsonEvent& e) { return e["id"] == "full" && e["ev"] == "msg"; }).is_null());
    peers.text("hello", R"({"type":"publish","topic":"quillmark-home-hello","data":{"src":"1.2.3.4","name":"tablet"}})");
    const std::string relayed =
        R"({"data":{"name":"tablet","src":"127.0.0.4"},"topic":"quillmark-home-hello","type":"publish"})";
    ASSERT_FALSE(peers.wait_for([&](const JsonEvent& e) { return e["id"] == "full" && e.value("text", std::string()) == relayed; }).is_null());
    ASSERT_FALSE(peers.wait_for([&](const JsonEvent& e) { return e["id"] == "hello" && e.value("text", std::string()) == relayed; }).is_null());
    // A full client's publish comes back byte for byte, with its keys in the order sent, unlike
    // the rewritten hello text above.
    const std::string own = R"({"type":"publish","topic":"quillmark-home-hello","data":{"from":"full"}})";
    peers.text("full", own);
    ASSERT_FALSE(peers.wait_for([&](const JsonEvent& e) { return e["id"] == "full" && e.value("text", std::string()) == own; }).is_null());
    // The whole list is compared, so an additional message or a different order fails too.
    EXPECT_EQ(peers.messages("full"), (std::vector<std::string>{R"({"type":"pong"})", relayed, own}));
    const auto now = info();
    EXPECT_EQ(now.clients, 2u);
    // Both clients joined the same topic, which makes one room.
    EXPECT_EQ(now.rooms, 1u);
}

TEST_F(HomeServer, ThirteenthHelloTextClosesTheConnection) {
    start();
    peers.ws("hello", port, "127.0.0.4", "hello=1");
    ASSERT_TRUE(is(peers.outcome("hello"), "open"));
    // Twelve texts are the allowance. Waiting for all twelve pongs before looking for a close
    // shows that the twelfth was still accepted.
    for (int i = 0; i < 12; ++i) peers.text("hello", R"({"type":"ping"})");
    ASSERT_TRUE(peers.wait_count("hello", "msg", 12, 5s));
    EXPECT_TRUE(peers.events_of("hello", "close").empty());
    peers.text("hello", R"({"type":"ping"})");
    ASSERT_TRUE(is(peers.wait_event("hello", "close"), "close"));
    // Still twelve: the thirteenth text was not answered before the connection closed.
    EXPECT_EQ(peers.messages("hello").size(), 12u);
}

TEST_F(HomeServer, HelloClientsMeetTheirIdleAndLifetimeCaps) {
    // The timings are set before start(), and short enough to test both limits within seconds. The
    // idle limit is well below the lifetime, so the two closes can be told apart.
    state.device_timings.hello_idle = 1000ms;
    state.device_timings.hello_lifetime = 2500ms;
    start();
    peers.ws("quiet", port, "127.0.0.4", "hello=1");
    peers.ws("chatty", port, "127.0.0.5", "hello=1");
    ASSERT_TRUE(is(peers.outcome("quiet"), "open"));
    ASSERT_TRUE(is(peers.outcome("chatty"), "open"));
    // Pings of the WebSocket itself neither count nor keep a hello client up.
    for (int i = 0; i < 3; ++i) {
        peers.send({{"op", "ping"}, {"id", "quiet"}});
        peers.text("chatty", R"({"type":"ping"})");
        std::this_thread::sleep_for(600ms);
    }
    const auto quiet = peers.wait_event("quiet", "close", 3s);
    ASSERT_TRUE(is(quiet, "close"));
    // Protocol pings go out at about 0, 600 and 1200 ms. If they counted as activity, the last
    // would put the close off to about 2200 ms; the upper bound of 1800 rules that out.
    EXPECT_GE(quiet["ms"].get<int>(), 900);
    EXPECT_LT(quiet["ms"].get<int>(), 1800);
    // A text every 600 ms keeps it under the idle limit, not past its lifetime.
    for (int i = 0; i < 3; ++i) {
        peers.text("chatty", R"({"type":"ping"})");
        std::this_thread::sleep_for(600ms);
    }
    const auto chatty = peers.wait_event("chatty", "close", 3s);
    ASSERT_TRUE(is(chatty, "close"));
    // Texts go out about every 600 ms until 3000 ms, so the 1000 ms idle limit is not reached and
    // the close near 2500 ms comes from the lifetime. Six texts also stay below the allowance of
    // twelve, which would otherwise close it.
    EXPECT_GE(chatty["ms"].get<int>(), 2400);
    EXPECT_LT(chatty["ms"].get<int>(), 3500);
    EXPECT_EQ(info().clients, 0u);
}

TEST_F(HomeServer, AFullClientThatAnswersPingsStaysAndASilentOneIsClosed) {
    // The wait spans more than three ping intervals, so a client that answers has several chances
    // to be heard before it runs out.
    state.device_timings.full_client_wait = 1500ms;
    state.device_timings.ping_interval = 400ms;
    start();
    peers.ws("alive", port, "127.0.0.2", proof_query());
    peers.ws("vanished", port, "127.0.0.3", proof_query());
    ASSERT_TRUE(is(peers.outcome("alive"), "open"));
    ASSERT_TRUE(is(peers.outcome("vanished"), "open"));
    ASSERT_TRUE(peers.wait_count("alive", "ping", 1, 2s));
    // A paused client reads nothing, so it answers no ping: as if its
    // network had gone.
    peers.send({{"op", "pause"}, {"id", "vanished"}});
    // More than twice the 1500 ms wait, which leaves time for the paused client to be dropped and
    // for the other to outlast the limit by its answers.
    std::this_thread::sleep_for(3500ms);
    EXPECT_EQ(info().clients, 1u);
    // About eight pings fit into 3500 ms at one every 400 ms; asking for five leaves room for a
    // slow machine.
    EXPECT_GE(peers.events_of("alive", "ping").size(), 5u);
    EXPECT_TRUE(peers.events_of("alive", "close").empty());
    // Shows that the connection still carries texts, beyond merely having no close event.
    peers.text("alive", R"({"type":"ping"})");
    EXPECT_FALSE(peers.wait_event("alive", "msg").is_null());
}

TEST_F(HomeServer, FourthHelloClientFromOneAddressIsClosedAfterTheUpgrade) {
    start();
    for (int i = 0; i < 3; ++i) peers.ws("h" + std::to_string(i), port, "127.0.0.6", "hello=1");
    // The first three must be open before the fourth starts, or a different one of them could be
    // the one that is refused.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(is(peers.outcome("h" + std::to_string(i)), "open"));
    peers.ws("h3", port, "127.0.0.6", "hello=1");
    // The test waits for the close and not for the outcome, because the upgrade itself may succeed
    // before the cap is applied.
    const auto fourth = peers.wait_event("h3", "close", 3s);
    ASSERT_TRUE(is(fourth, "close"));
    EXPECT_NE(fourth["code"], 1000);  // dropped, not closed with a frame
    peers.ws("other", port, "127.0.0.7", "hello=1");
    ASSERT_TRUE(is(peers.outcome("other"), "open"));
    // Gives a wrongly closed earlier client time to report it before its events are checked.
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(peers.events_of("h0", "close").empty());
    // Three from the first address and one from the other.
    EXPECT_EQ(info().clients, 4u);
}

TEST_F(HomeServer, UnadmittedCapsCloseWithoutAByteAndReportOnce) {
    start();
    // Four silent connections from 127.0.0.2 hold all of its places.
    for (int i = 0; i < 4; ++i)
        peers.send({{"op", "tcp"}, {"id", "a" + std::to_string(i)}, {"port", port}, {"addr", "127.0.0.2"}});
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(is(peers.wait_event("a" + std::to_string(i), "tcp-open"), "tcp-open"));
    // A client can see its connection open before the server has accepted it, as the kernel
    // completes the handshake. The pause lets the server count all four before the fifth arrives.
    std::this_thread::sleep_for(200ms);
    peers.send({{"op", "tcp"}, {"id", "fifth"}, {"port", port}, {"addr", "127.0.0.2"}});
    const auto fifth = peers.wait_event("fifth", "tcp-end", 5s);
    ASSERT_TRUE(is(fifth, "tcp-end"));
    // Refused before any HTTP exchange, so not even an error status is sent.
    EXPECT_EQ(fifth["bytes"], 0);
    peers.ws("elsewhere", port, "127.0.0.3", "hello=1");  // another address still gets in
    ASSERT_TRUE(is(peers.outcome("elsewhere"), "open"));

    // Fill the pool to 32 from other addresses; the 33rd is closed whatever its address.
    for (int a = 0; a < 7; ++a)
        for (int i = 0; i < 4; ++i)
            peers.send({{"op", "tcp"},
                        {"id", "f" + std::to_string(a) + "-" + std::to_string(i)},
                        {"port", port},
                        {"addr", "127.0.1." + std::to_string(a + 1)}});
    for (int a = 0; a < 7; ++a)
        for (int i = 0; i < 4; ++i)
            ASSERT_TRUE(is(peers.wait_event("f" + std::to_string(a) + "-" + std::to_string(i), "tcp-open"), "tcp-open"));
    std::this_thread::sleep_for(300ms);
    // An address with no connection of its own, so the refusal comes from the total and not from
    // the cap of 4.
    peers.send({{"op", "tcp"}, {"id", "33rd"}, {"port", port}, {"addr", "127.0.2.1"}});
    const auto third = peers.wait_event("33rd", "tcp-end", 5s);
    ASSERT_TRUE(is(third, "tcp-end"));
    EXPECT_EQ(third["bytes"], 0);
    // The refusal closes the newcomer and leaves an earlier connection in place.
    EXPECT_TRUE(peers.events_of("f0-0", "tcp-end").empty());
    // Two refusals within a minute: one line, for the first.
    EXPECT_EQ(log_count("[home-server] server full: refused 1 unadmitted connection(s) (caps 32 in total, 4 per address)"),
              1u);
    // The broader search makes sure that the second refusal did not produce a line with other
    // wording or another count.
    EXPECT_EQ(log_count("server full"), 1u);
}

TEST_F(HomeServer, SilentAndSlowClientsFallToTheDeadlineWhileDevicesStay) {
    state.admission_deadline = 600ms;
    start();
    peers.send({{"op", "tcp"}, {"id", "silent"}, {"port", port}, {"addr", "127.0.0.2"}});
    peers.send({{"op", "tcp"}, {"id", "partial"}, {"port", port}, {"addr", "127.0.0.2"}});
    ASSERT_TRUE(is(peers.wait_event("partial", "tcp-open"), "tcp-open"));
    // The blank line that ends the headers is left out, so the server has bytes but no complete
    // request. Sending part of one must not save a client from the deadline.
    peers.send({{"op", "tcpsend"}, {"id", "partial"}, {"text", "GET /?hello=1 HTTP/1.1\r\nHost: x\r\n"}});
    peers.ws("device", port, "127.0.0.3", proof_query());
    ASSERT_TRUE(is(peers.outcome("device"), "open"));
    for (const char* id : {"silent", "partial"}) {
        const auto end = peers.wait_event(id, "tcp-end", 5s);
        ASSERT_TRUE(is(end, "tcp-end")) << id;
        // The lower bound shows that the deadline closed it and not an early error; the upper one
        // is wide to allow for a busy machine.
        EXPECT_GE(end["ms"].get<int>(), 500) << id;
        EXPECT_LT(end["ms"].get<int>(), 3000) << id;
        EXPECT_EQ(end["bytes"], 0) << id;
    }
    // Longer than the 600 ms deadline, so a deadline still running for the admitted device would
    // have closed it by now.
    std::this_thread::sleep_for(700ms);
    peers.text("device", R"({"type":"ping"})");
    ASSERT_FALSE(peers.wait_event("device", "msg").is_null());
    EXPECT_TRUE(peers.events_of("device", "close").empty());
}

TEST_F(HomeServer, SilentClientIsDroppedAtTheRealTenSecondDeadline) {
    // The admission deadline is left at its default here, so this checks the real value at the
    // cost of a ten second wait.
    start();
    peers.send({{"op", "tcp"}, {"id", "silent"}, {"port", port}, {"addr", "127.0.0.2"}});
    ASSERT_TRUE(is(peers.wait_event("silent", "tcp-open"), "tcp-open"));
    const auto end = peers.wait_event("silent", "tcp-end", 15s);
    ASSERT_TRUE(is(end, "tcp-end"));
    // Half a second early and two and a half seconds late are accepted around the ten seconds.
    EXPECT_GE(end["ms"].get<int>(), 9500);
    EXPECT_LT(end["ms"].get<int>(), 12500);
}

TEST_F(HomeServer, SixtyFiveDevicesMeetTheAdmittedCap) {
    start();
    // Four at a time from each of four addresses: the unadmitted pool holds
    // only four handshakes of one address at once.
    for (int batch = 0; batch < 16; ++batch) {
        for (int i = batch * 4; i < batch * 4 + 4; ++i)
            peers.ws("d" + std::to_string(i), port, "127.0.3." + std::to_string(i / 16 + 1), proof_query());
        // Each batch must be open, and so out of the unadmitted pool, before the next four
        // handshakes start.
        for (int i = batch * 4; i < batch * 4 + 4; ++i)
            ASSERT_TRUE(is(peers.outcome("d" + std::to_string(i)), "open")) << i;
    }
    // A new address, so the total of 64 is what refuses it. Its proof is valid and the request was
    // read, so it gets an HTTP status, unlike a connection refused by the unadmitted pool.
    peers.ws("extra", port, "127.0.3.9", proof_query());
    const auto extra = peers.outcome("extra");
    ASSERT_TRUE(is(extra, "status")) << extra.dump();
    EXPECT_EQ(extra["status"], 503);
    EXPECT_EQ(extra["connection"], "close");
    EXPECT_EQ(info().clients, 64u);
    EXPECT_EQ(log_count("[home-server] server full: refused 1 admitted connection(s) (caps 64 in total, 16 per address)"),
              1u);
}

TEST_F(HomeServer, StopSendsCloseFramesAndEmptiesTheHub) {
    start();
    peers.ws("full", port, "127.0.0.2", proof_query());
    peers.ws("hello", port, "127.0.0.3", "hello=1");
    ASSERT_TRUE(is(peers.outcome("full"), "open"));
    ASSERT_TRUE(is(peers.outcome("hello"), "open"));
    peers.text("full", R"({"type":"subscribe","topics":["a","b"]})");
    peers.text("full", R"({"type":"ping"})");
    // Without the pong the subscribe might still be on its way when the rooms are counted.
    ASSERT_FALSE(peers.wait_event("full", "msg").is_null());
    EXPECT_EQ(info().rooms, 2u);
    // The returned info already describes the stopped server, so these checks need no waiting; the
    // clients' close events arrive on their own time and are waited for below.
    const auto after = home_server::stop_home_server(state);
    EXPECT_FALSE(after.running);
    EXPECT_EQ(after.clients, 0u);
    EXPECT_EQ(after.rooms, 0u);
    EXPECT_TRUE(after.addresses.empty());
    EXPECT_FALSE(after.port || after.token);
    for (const char* id : {"full", "hello"}) {
        const auto closed = peers.wait_event(id, "close", 5s);
        ASSERT_TRUE(is(closed, "close")) << id;
        EXPECT_EQ(closed["code"], 1000) << id;  // a close frame, not a cut connection
    }
}

TEST_F(HomeServer, StartTwiceRestartAndPortRules) {
    start();
    // Starting a running server returns the same port and token. The single log line checked below
    // shows that it did not listen a second time.
    const auto again = home_server::start_home_server(state, 0);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->token, token);
    EXPECT_EQ(again->port, port);
    EXPECT_NE(port, 0);  // the port actually bound, not the 0 asked for
    EXPECT_EQ(log_count("[home-server] signaling on 0.0.0.0:" + std::to_string(port)), 1u);
    const std::string old_token = token;
    home_server::stop_home_server(state);
    start();
    EXPECT_NE(token, old_token);
    // The proof is fresh but made with the token from before the restart, which the new run no
    // longer accepts.
    peers.ws("old", port, "127.0.0.2", proof_query(old_token));
    const auto e = peers.outcome("old");
    ASSERT_TRUE(is(e, "status")) << e.dump();
    EXPECT_EQ(e["status"], 401);
    peers.ws("new", port, "127.0.0.2", proof_query());
    EXPECT_TRUE(is(peers.outcome("new"), "open"));

    // A port another program listens on.
    const int other = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays zero, so the system picks a free one and getsockname reads it back. Binding
    // to all addresses makes it collide with the server, which listens on 0.0.0.0.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    ASSERT_EQ(::bind(other, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(other, 1), 0);
    socklen_t len = sizeof addr;
    ::getsockname(other, reinterpret_cast<sockaddr*>(&addr), &len);
    const std::uint16_t taken = ntohs(addr.sin_port);
    // The server has to be stopped first: a start while it runs would return the existing info and
    // not try the taken port.
    home_server::stop_home_server(state);
    const auto refused = home_server::start_home_server(state, taken);
    ::close(other);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Port " + std::to_string(taken) + " is already in use by another program.");
    // A failed start leaves the state stopped.
    EXPECT_FALSE(info().running);
}

// A stop has closed the listener by the time it returns: nothing answers on
// the port any more, and a start right after it binds the same fixed port.
TEST_F(HomeServer, AStartRightAfterAStopGetsTheSamePort) {
    constexpr std::uint16_t fixed = 47731;  // this test's own
    // True just for a refused connection; one that succeeds or fails in another way gives false.
    // errno is read before the socket is closed, since close may change it.
    auto connect_refused = [] {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(fixed);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const bool refused = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno == ECONNREFUSED;
        ::close(fd);
        return refused;
    };
    int refused_starts = 0, still_listening = 0;
    // A listener that lingers would show up only now and then, so the cycle is repeated. Failures
    // are counted rather than ending the test, and a failed start skips the rest of its round
    // because there is nothing to stop.
    for (int round = 0; round < 200; ++round) {
        const auto started = home_server::start_home_server(state, fixed);
        if (!started) {
            ++refused_starts;
            continue;
        }
        EXPECT_EQ(started->port, fixed);
        home_server::stop_home_server(state);
        still_listening += !connect_refused();
    }
    EXPECT_EQ(refused_starts, 0);
    EXPECT_EQ(still_listening, 0);

    // start() asks for port 0, so the fixed port needs a direct call, and port and token are
    // stored by hand because proof_query() reads the token from the fixture.
    auto info = home_server::start_home_server(state, fixed);
    ASSERT_TRUE(info) << info.error();
    port = fixed;
    token = *info->token;
    peers.ws("device", port, "127.0.0.2", proof_query());
    EXPECT_TRUE(is(peers.outcome("device"), "open"));
}

// A burst of texts of many sizes, queued faster than they go out, reaches
// every member whole, one message per text, in the order published; a
// challenge sent in the middle of it is answered among them.
TEST_F(HomeServer, ABurstArrivesWholeOneMessagePerTextInOrder) {
    start();
    for (const char* id : {"reader", "publisher"}) {
        peers.ws(id, port, "127.0.0.2", proof_query());
        ASSERT_TRUE(is(peers.outcome(id), "open")) << id;
        peers.text(id, R"({"type":"subscribe","topics":["feed"]})");
        peers.text(id, R"({"type":"ping"})");
        // Both are known to be subscribed before the first publish, otherwise the reader could
        // miss the start of the burst.
        ASSERT_FALSE(peers.wait_event(id, "msg").is_null());
    }
    const int count = 400;
    std::vector<std::string> sent;
    for (int i = 0; i < count; ++i) {
        // The length i * 37 % 3000 rises by 37 and wraps: 0 for the first text, 2997 for number
        // 81, 34 for number 82. The letter changes with each text, so merged or cut messages would
        // not match.
        sent.push_back(R"({"type":"publish","topic":"feed","data":{"i":)" + std::to_string(i) + R"(,"p":")" +
                       std::string(static_cast<std::size_t>(i * 37 % 3000), static_cast<char>('a' + i % 26)) +
                       R"("}})");
        peers.text("publisher", sent.back());
        if (i == count / 2) peers.text("reader", R"({"type":"home.challenge","nonce":"abcd1234"})");
    }
    // The reader gets the pong, 400 texts and the answer to its challenge, 402 in all; the
    // publisher sent no challenge and gets 401.
    ASSERT_TRUE(peers.wait_count("reader", "msg", count + 2, 30s)) << peers.events_of("reader", "msg").size();
    ASSERT_TRUE(peers.wait_count("publisher", "msg", count + 1, 30s));

    std::vector<std::string> expected{R"({"type":"pong"})"};
    expected.insert(expected.end(), sent.begin(), sent.end());
    EXPECT_EQ(peers.messages("publisher"), expected);
    auto reader = peers.messages("reader");
    const std::string answer = home_server::proof_answer(token, "abcd1234");
    // The challenge travels on another connection than the texts, so the place of its answer among
    // them is not fixed. It is found by content and removed, and the rest must match in exact
    // order.
    const auto proof = std::find(reader.begin(), reader.end(), answer);
    ASSERT_NE(proof, reader.end());
    reader.erase(proof);
    EXPECT_EQ(reader, expected);
}

TEST_F(HomeServer, AReaderThatStopsIsCutAtItsBacklogWhileOthersKeepReceiving) {
    start();
    for (const char* id : {"slow", "steady", "publisher"}) peers.ws(id, port, "127.0.0.2", proof_query());
    for (const char* id : {"slow", "steady", "publisher"}) {
        ASSERT_TRUE(is(peers.outcome(id), "open")) << id;
        peers.text(id, R"({"type":"subscribe","topics":["feed"]})");
        peers.text(id, R"({"type":"ping"})");
        ASSERT_FALSE(peers.wait_event(id, "msg").is_null());
    }
    peers.send({{"op", "pause"}, {"id", "slow"}});
    // Lets the pause take effect before the texts start.
    std::this_thread::sleep_for(100ms);
    // 60 texts of 200 KiB: far more than the 2 MiB backlog plus what the
    // socket buffers hold.
    const std::string payload(200 * 1024, 'p');
    const int count = 60;
    for (int i = 0; i < count; ++i)
        peers.text("publisher", R"({"type":"publish","topic":"feed","data":{"i":)" + std::to_string(i) + R"(,"p":")" +
                                    payload + R"("}})");
    // One pong and the 60 texts: the steady reader misses nothing although another member of the
    // room has stopped reading.
    ASSERT_TRUE(peers.wait_count("steady", "msg", count + 1, 30s)) << peers.events_of("steady", "msg").size();
    ASSERT_TRUE(peers.wait_count("publisher", "msg", count + 1, 30s));
    EXPECT_EQ(info().clients, 2u);  // the slow one is gone from the hub
    // One line although many texts were published: the device is reported when it is cut, not
    // again for later texts.
    EXPECT_EQ(log_count("[home-server] a device fell too far behind; disconnecting it"), 1u);
}

}  // namespace
}  // namespace quill::testing
