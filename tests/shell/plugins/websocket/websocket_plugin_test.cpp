// The websocket plugin against a real peer: a Node `ws` server
// (echo_server.mjs), plain and over TLS with a CA made by the test.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "core/base64.hpp"
#include "headless_app.hpp"
#include "raw_client.hpp"
#include "scoped_app.hpp"
#include "shell/plugins/websocket_plugin.hpp"
#include "temp_folder.hpp"
#include "temp_home.hpp"

#ifndef QUILL_ECHO_SERVER
#error "QUILL_ECHO_SERVER must name the echo server script"
#endif

namespace shell::plugins {
namespace {
namespace fs = std::filesystem;
using quill::testing::ScopedApp;
using quill::testing::TempHome;
using shell::testing::RecordingChannel;

bool run(const std::vector<std::string>& argv) {
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The peer, once per test process, with a certificate for 127.0.0.1.
class Peer {
public:
    static Peer& get() {
        static Peer peer;
        return peer;
    }
    std::string reason;
    int port = 0, tls_port = 0;
    fs::path ca;

private:
    Peer() {
        const std::string d = dir_.string() + "/";
        ca = dir_ / "ca.pem";
        std::ofstream(dir_ / "ext.cnf") << "basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n"
                                           "subjectAltName=IP:127.0.0.1,DNS:localhost\n";
        const bool certs =
            run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                 "-keyout", d + "ca.key", "-out", d + "ca.pem", "-days", "2", "-subj", "/CN=Quillmark ws test CA",
                 "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign"}) &&
            run({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                 d + "server.key", "-out", d + "server.csr", "-subj", "/CN=127.0.0.1"}) &&
            run({"openssl", "x509", "-req", "-in", d + "server.csr", "-CA", d + "ca.pem", "-CAkey", d + "ca.key",
                 "-CAcreateserial", "-out", d + "server.pem", "-days", "2", "-extfile", d + "ext.cnf"});
        if (!certs) {
            reason = "openssl could not make the test certificates";
            return;
        }
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], 1);
            const std::string cert = d + "server.pem", key = d + "server.key";
            execlp("node", "node", QUILL_ECHO_SERVER, QUILL_WS_MODULE, cert.c_str(), key.c_str(), nullptr);
            _exit(127);
        }
        close(out[1]);
        pollfd p{out[0], POLLIN, 0};
        std::string line;
        while (line.find('\n') == std::string::npos && poll(&p, 1, 30'000) > 0) {
            char buf[256];
            ssize_t n = read(out[0], buf, sizeof buf);
            if (n <= 0) break;
            line.append(buf, static_cast<std::size_t>(n));
        }
        close(out[0]);
        if (std::sscanf(line.c_str(), "ready %d %d", &port, &tls_port) != 2) reason = "the echo server did not start: " + line;
    }
    ~Peer() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    quill::testing::TempFolder folder_{"quill-wspeer"};  // removed after the server is gone
    const fs::path dir_ = folder_.path();
    pid_t pid_ = -1;
};

// A page that takes nothing until told to (HeldChannel), counting the data
// bytes of what it was handed.
class CountingHeldChannel : public shell::testing::HeldChannel {
public:
    using HeldChannel::HeldChannel;
    bool send_tracked(const Json& message, std::function<void()> taken) override {
        std::size_t bytes = 0;
        for (const Json& one : message.is_array() ? message : Json::array({message}))
            if (one["data"].is_string()) bytes += one["data"].get<std::string>().size();
        handed_ += bytes;
        return HeldChannel::send_tracked(message, std::move(taken));
    }
    // The data bytes of every message handed over so far.
    std::size_t handed() const { return handed_.load(); }

private:
    std::atomic<std::size_t> handed_{0};
};

class WebSocket : public ::testing::Test {
protected:
    void SetUp() override {
        if (!Peer::get().reason.empty()) GTEST_FAIL() << Peer::get().reason;
    }

    std::string url(bool tls = false, const std::string& path = "/scenes") const {
        return (tls ? "wss://127.0.0.1:" + std::to_string(Peer::get().tls_port)
                    : "ws://127.0.0.1:" + std::to_string(Peer::get().port)) +
               path;
    }

    // "ok:<json>" or "error:<message>"; the channel the call opened in `channel`.
    std::string call(WebSocketPlugin& p, const std::string& command, const Json& args, std::string view = "main") {
        const quill::IpcPayload payload{Json::parse(args.dump())};
        const Headers headers;
        const GrantedScopes scopes;
        const std::function<ChannelPtr(std::uint32_t)> open = [this](std::uint32_t id) {
            if (hold_page) {
                held = std::make_shared<CountingHeldChannel>(id);
                channel = held;
            } else {
                channel = std::make_shared<RecordingChannel>(id);
            }
            return channel;
        };
        auto r = p.call(PluginCall{command, payload, headers, app, scopes, view, open});
        if (!r) return "none";
        if (!*r) return "error:" + r->error();
        return "ok:" + std::get<Json>(**r).dump();
    }
    std::uint32_t connect(WebSocketPlugin& p, Json config = nullptr, bool tls = false, std::string view = "main",
                          const std::string& path = "/scenes") {
        const std::string r =
            call(p, "connect", {{"url", url(tls, path)}, {"onMessage", "__CHANNEL__:7"}, {"config", config}}, view);
        EXPECT_TRUE(r.starts_with("ok:")) << r;
        return r.starts_with("ok:") ? static_cast<std::uint32_t>(std::stoul(r.substr(3))) : 0;
    }
    std::string send_text(WebSocketPlugin& p, std::uint32_t id, const std::string& text) {
        return call(p, "send", {{"id", id}, {"message", {{"type", "Text"}, {"data", text}}}});
    }
    // The connection's messages in order: a channel message is one of them
    // or an array of several.
    static std::vector<Json> flat(const std::shared_ptr<RecordingChannel>& c) {
        std::vector<Json> out;
        for (const Json& m : c->messages()) {
            if (!m.is_array()) {
                out.push_back(m);
                continue;
            }
            EXPECT_GE(m.size(), 2u) << "a batch of one";
            for (const Json& one : m) out.push_back(one);
        }
        return out;
    }
    // Waits (up to 20 s) until the channel holds `n` messages.
    static std::vector<Json> await_messages(const std::shared_ptr<RecordingChannel>& c, std::size_t n) {
        for (int i = 0; i < 2000 && flat(c).size() < n; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return flat(c);
    }
    // The close codes the server has seen on connections to `path`, asked
    // over a connection of its own.
    std::vector<int> server_closes(const std::string& path) {
        WebSocketPlugin asking;
        const auto id = connect(asking, nullptr, false, "main", "/asking");
        send_text(asking, id, "closes");
        auto m = await_messages(channel, 1);
        std::vector<int> codes;
        if (m.empty()) return codes;
        for (const auto& pair : Json::parse(m[0]["data"].get<std::string>()))
            if (pair[0] == path) codes.push_back(pair[1].get<int>());
        return codes;
    }

    // The server's answer to `text`, asked over a connection of its own.
    std::string ask_server(const std::string& text) {
        WebSocketPlugin asking;
        const auto id = connect(asking, nullptr, false, "main", "/asking");
        send_text(asking, id, text);
        auto m = await_messages(channel, 1);
        return m.empty() ? std::string() : m[0]["data"].get<std::string>();
    }
    // The close codes of `path`, once the server has seen one (up to 3 s).
    std::vector<int> closes_of(const std::string& path) {
        std::vector<int> codes;
        for (int i = 0; i < 300 && codes.empty(); ++i) {
            codes = server_closes(path);
            if (codes.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return codes;
    }

    TempHome t;
    ScopedApp app{t.root() / "app"};
    WebSocketPlugin plugin{WebSocketOptions{Peer::get().ca, std::chrono::milliseconds(10'000)}};
    std::shared_ptr<RecordingChannel> channel;
    // Connections opened while set hand their messages to a HeldChannel.
    bool hold_page = false;
    std::shared_ptr<CountingHeldChannel> held;

    // Waits (up to 60 s) until neither what `c` was handed nor what the
    // server's last flood wrote has moved for a while; the flood's count.
    int await_stall(const CountingHeldChannel& c) {
        std::pair<std::size_t, int> last{~std::size_t{0}, -1};
        for (int i = 0, still = 0; i < 300 && still < 3; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            const std::pair<std::size_t, int> now{c.handed(), std::stoi(ask_server("flooded"))};
            still = now == last ? still + 1 : 0;
            last = now;
        }
        return last.second;
    }
};

// What may wait for a page that takes nothing: the bound, one batch and the
// message that filled it.
constexpr std::size_t k_held_most = (std::size_t{4} << 20) + (std::size_t{1} << 20) + (std::size_t{64} << 10) + 16;
constexpr int k_flood_texts = 1536;  // of 64 KiB: far more than the bound and both sockets' buffers
const std::string k_flood = "flood:" + std::to_string(k_flood_texts) + ":65536";

// The messages of a flood, in order: "<i>:" and the padding.
void expect_flood_prefix(const std::vector<Json>& m, std::size_t n) {
    ASSERT_GE(m.size(), n);
    for (std::size_t i = 0; i < n; ++i) {
        ASSERT_EQ(m[i]["type"], "Text") << i;
        const std::string& text = m[i]["data"].get_ref<const std::string&>();
        ASSERT_EQ(text.size(), 65536 + std::to_string(i).size() + 1) << i;
        ASSERT_TRUE(text.starts_with(std::to_string(i) + ":f")) << i << ": " << text.substr(0, 16);
    }
}

TEST_F(WebSocket, EveryKindOfMessageComesBackThroughTheChannelInOrder) {
    const auto id = connect(plugin);
    auto ch = channel;
    EXPECT_EQ(send_text(plugin, id, "INT. KITCHEN - NIGHT"), "ok:null");
    EXPECT_EQ(call(plugin, "send", {{"id", id}, {"message", {{"type", "Binary"}, {"data", quill::encode_base64(std::string("\0\1\2\xff", 4))}}}}),
              "ok:null");
    EXPECT_EQ(call(plugin, "send", {{"id", id}, {"message", {{"type", "Ping"}, {"data", quill::encode_base64(std::string("are you there"))}}}}),
              "ok:null");
    EXPECT_EQ(send_text(plugin, id, "ping:from the server"), "ok:null");
    EXPECT_EQ(send_text(plugin, id, "burst:500"), "ok:null");
    const auto m = await_messages(ch, 4 + 501);
    ASSERT_EQ(m.size(), 4u + 501u);
    EXPECT_EQ(m[0], (Json{{"type", "Text"}, {"data", "INT. KITCHEN - NIGHT"}}));
    EXPECT_EQ(m[1], (Json{{"type", "Binary"}, {"data", quill::encode_base64(std::string("\0\1\2\xff", 4))}}));
    EXPECT_EQ(m[2], (Json{{"type", "Pong"}, {"data", quill::encode_base64(std::string("are you there"))}}));
    EXPECT_EQ(m[3], (Json{{"type", "Ping"}, {"data", quill::encode_base64(std::string("from the server"))}}));
    for (int i = 0; i < 500; ++i) ASSERT_EQ(m[4 + i], (Json{{"type", "Text"}, {"data", "m" + std::to_string(i)}})) << i;
    EXPECT_EQ(m[504], (Json{{"type", "Binary"}, {"data", quill::encode_base64(std::string("\1\2\3"))}}));
}

// Messages the server sends faster than they are handed on reach the
// channel in batches, bounded and in order, texts and bytes mixed, and the
// close after them.
TEST_F(WebSocket, MessagesReadTogetherReachThePageInBoundedBatchesInOrder) {
    const auto id = connect(plugin, nullptr, false, "main", "/bursts");
    auto ch = channel;
    const Json burst = Json::array({Json{{"type", "Text"}, {"data", "burst:2000"}},
                                    Json{{"type", "Text"}, {"data", "big:300000"}},
                                    Json{{"type", "Text"}, {"data", "burst:3"}},
                                    Json{{"type", "Text"}, {"data", "close:4006:after the bursts"}}});
    EXPECT_EQ(call(plugin, "send", {{"id", id}, {"messages", burst}}), "ok:[null,null,null,null]");
    const auto m = await_messages(ch, 2001 + 1 + 4 + 1);
    ASSERT_EQ(m.size(), 2001u + 1 + 4 + 1);
    for (int i = 0; i < 2000; ++i) ASSERT_EQ(m[i], (Json{{"type", "Text"}, {"data", "m" + std::to_string(i)}})) << i;
    EXPECT_EQ(m[2000], (Json{{"type", "Binary"}, {"data", quill::encode_base64(std::string("\1\2\3"))}}));
    EXPECT_EQ(m[2001]["data"].get<std::string>(), std::string(300000, 'x'));
    for (int i = 0; i < 3; ++i) EXPECT_EQ(m[2002 + i], (Json{{"type", "Text"}, {"data", "m" + std::to_string(i)}}));
    EXPECT_EQ(m[2005], (Json{{"type", "Binary"}, {"data", quill::encode_base64(std::string("\1\2\3"))}}));
    EXPECT_EQ(m[2006], (Json{{"type", "Close"}, {"data", {{"code", 4006}, {"reason", "after the bursts"}}}}));
    // Fewer channel messages than messages, none over the bounds.
    const auto raw = ch->messages();
    EXPECT_LT(raw.size(), m.size() / 2) << "hardly batched";
    for (const Json& batch : raw) {
        if (!batch.is_array()) continue;
        EXPECT_LE(batch.size(), 256u);
        std::size_t bytes = 0;
        for (const Json& one : batch) bytes += one["data"].is_string() ? one["data"].get<std::string>().size() : 0;
        // The batch is full once it holds 1 MiB: its last message may go over.
        EXPECT_LT(bytes, (std::size_t{1} << 20) + 300000);
    }
}

// Many sends in flight at once, as a page that does not wait for each one
// makes them: every send is written and answered, and each sender's
// messages keep their order.
TEST_F(WebSocket, SixtyFourSendersInFlightAllGetTheirEchoes) {
    const auto id = connect(plugin, nullptr, false, "main", "/in-flight");
    auto ch = channel;
    constexpr int senders = 64, each = 40;
    std::vector<std::future<std::vector<std::string>>> sending;
    for (int s = 0; s < senders; ++s)
        sending.push_back(std::async(std::launch::async, [&, s] {
            std::vector<std::string> replies;
            for (int i = 0; i < each; ++i)
                replies.push_back(send_text(plugin, id, "s" + std::to_string(s) + ":" + std::to_string(i)));
            return replies;
        }));
    for (int s = 0; s < senders; ++s) {
        // A lost write never answers: fail instead of waiting for ever.
        ASSERT_EQ(sending[s].wait_for(std::chrono::seconds(120)), std::future_status::ready) << "sender " << s;
        for (const auto& r : sending[s].get()) EXPECT_EQ(r, "ok:null") << "sender " << s;
    }
    const auto m = await_messages(ch, senders * each);
    ASSERT_EQ(m.size(), std::size_t{senders * each});
    std::vector<int> next(senders, 0);
    for (const auto& message : m) {
        ASSERT_EQ(message["type"], "Text");
        const std::string text = message["data"].get<std::string>();
        const auto colon = text.find(':');
        const int s = std::stoi(text.substr(1, colon - 1));
        EXPECT_EQ(std::stoi(text.substr(colon + 1)), next[s]++) << text;
    }
    for (int s = 0; s < senders; ++s) EXPECT_EQ(next[s], each) << "sender " << s;
}

// A batch is written in its order; each message is answered on its own: a
// bad one is refused without holding up the rest, and what follows a close
// finds the connection closed.
TEST_F(WebSocket, ABatchIsWrittenInOrderAndAnsweredMessageByMessage) {
    const auto id = connect(plugin, nullptr, false, "main", "/batch");
    auto ch = channel;
    const std::string bytes("\0\xff", 2);
    Json messages = Json::array();
    for (int i = 0; i < 300; ++i) messages.push_back({{"type", "Text"}, {"data", "line " + std::to_string(i)}});
    messages.push_back({{"type", "Binary"}, {"data", "not base64!"}});
    messages.push_back({{"type", "Binary"}, {"data", quill::encode_base64(bytes)}});
    std::string r = call(plugin, "send", {{"id", id}, {"messages", messages}});
    ASSERT_TRUE(r.starts_with("ok:")) << r;
    Json replies = Json::parse(r.substr(3));
    ASSERT_EQ(replies.size(), messages.size());
    for (int i = 0; i < 300; ++i) EXPECT_TRUE(replies[i].is_null()) << i << ": " << replies[i].dump();
    ASSERT_TRUE(replies[300].is_string());
    EXPECT_TRUE(replies[300].get<std::string>().starts_with("the data of a Binary message is not base64")) << replies[300];
    EXPECT_TRUE(replies[301].is_null()) << replies[301];
    const auto m = await_messages(ch, 301);
    ASSERT_EQ(m.size(), 301u);
    for (int i = 0; i < 300; ++i) ASSERT_EQ(m[i], (Json{{"type", "Text"}, {"data", "line " + std::to_string(i)}})) << i;
    EXPECT_EQ(m[300], (Json{{"type", "Binary"}, {"data", quill::encode_base64(bytes)}}));

    messages = Json::array({Json{{"type", "Close"}, {"data", {{"code", 4005}, {"reason", "wrapped"}}}},
                            Json{{"type", "Text"}, {"data", "after the close"}}});
    r = call(plugin, "send", {{"id", id}, {"messages", messages}});
    EXPECT_EQ(r, R"(ok:[null,"the connection is closed"])");
    EXPECT_EQ(await_messages(ch, 302).back(), (Json{{"type", "Close"}, {"data", {{"code", 4005}, {"reason", "wrapped"}}}}));
    // A message that cannot be read at all refuses the whole call.
    EXPECT_TRUE(call(plugin, "send", {{"id", id}, {"messages", Json::array({Json{{"type", 7}}})}})
                    .starts_with("error:invalid args `messages`"));
}

// Numbered batches are written in their numbers' order, whichever call
// reaches the plugin first; texts and bytes keep their places across the
// batches' boundaries.
TEST_F(WebSocket, NumberedBatchesAreWrittenInTheirOrderWhicheverComesFirst) {
    const auto id = connect(plugin, nullptr, false, "main", "/numbered");
    auto ch = channel;
    auto batch_of = [](int first, int n) {
        Json messages = Json::array();
        for (int i = first; i < first + n; ++i) {
            if (i % 3 == 2)
                messages.push_back({{"type", "Binary"}, {"data", quill::encode_base64(std::string(1, char(i)))}});
            else
                messages.push_back({{"type", "Text"}, {"data", "n" + std::to_string(i)}});
        }
        return messages;
    };
    auto send_numbered = [&](std::uint64_t seq, Json messages) {
        return std::async(std::launch::async, [this, id, seq, messages] {
            return call(plugin, "send", {{"id", id}, {"seq", seq}, {"messages", messages}});
        });
    };
    // Batches 3, 1 and 2 come first and wait for batch 0.
    auto third = send_numbered(3, batch_of(30, 10));
    auto first = send_numbered(1, batch_of(10, 10));
    auto second = send_numbered(2, batch_of(20, 10));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    for (auto* waiting : {&first, &second, &third})
        EXPECT_EQ(waiting->wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    EXPECT_TRUE(ch->messages().empty());
    const std::string nulls = "ok:" + Json(std::vector<std::nullptr_t>(10, nullptr)).dump();
    EXPECT_EQ(call(plugin, "send", {{"id", id}, {"seq", 0}, {"messages", batch_of(0, 10)}}), nulls);
    for (auto* waiting : {&first, &second, &third}) {
        ASSERT_EQ(waiting->wait_for(std::chrono::seconds(60)), std::future_status::ready);
        EXPECT_EQ(waiting->get(), nulls);
    }
    const auto m = await_messages(ch, 40);
    ASSERT_EQ(m.size(), 40u);
    for (int i = 0; i < 40; ++i) {
        const Json expected = i % 3 == 2 ? Json{{"type", "Binary"}, {"data", quill::encode_base64(std::string(1, char(i)))}}
                                         : Json{{"type", "Text"}, {"data", "n" + std::to_string(i)}};
        EXPECT_EQ(m[i], expected) << i;
    }

    // A number already used, or too far ahead, refuses each of its messages.
    const std::string used = call(plugin, "send", {{"id", id}, {"seq", 2}, {"messages", batch_of(0, 2)}});
    EXPECT_EQ(used, R"(ok:["a batch with this number was already sent","a batch with this number was already sent"])");
    const std::string far = call(plugin, "send", {{"id", id}, {"seq", 4 + 17}, {"messages", batch_of(0, 1)}});
    EXPECT_EQ(far, R"(ok:["too many batches ahead of one that has not come"])");

    // A numbered call that cannot be read still takes its turn: batch 5,
    // waiting for it, goes on.
    auto fifth = send_numbered(5, batch_of(50, 2));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(call(plugin, "send", {{"id", id}, {"seq", 4}, {"messages", Json::array({Json{{"type", 7}}})}})
                    .starts_with("error:invalid args `messages`"));
    ASSERT_EQ(fifth.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(fifth.get(), R"(ok:[null,null])");
    const auto after = await_messages(ch, 42);
    ASSERT_EQ(after.size(), 42u);
    EXPECT_EQ(after[40], (Json{{"type", "Binary"}, {"data", quill::encode_base64(std::string(1, char(50)))}}));
    EXPECT_EQ(after[41], (Json{{"type", "Text"}, {"data", "n51"}}));
}

// Batches waiting for their turn when the connection ends are answered
// with its end, message by message; none is written.
TEST_F(WebSocket, BatchesWaitingForTheirTurnAreAnsweredWhenTheConnectionEnds) {
    const auto id = connect(plugin, nullptr, false, "main", "/ending");
    auto ch = channel;
    auto waiting = std::async(std::launch::async, [&] {
        return call(plugin, "send", {{"id", id}, {"seq", 1}, {"messages", Json::array({Json{{"type", "Text"}, {"data", "late"}}, Json{{"type", "Binary"}, {"data", ""}}})}});
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(waiting.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    // An unnumbered close, from the server's side.
    EXPECT_EQ(send_text(plugin, id, "close:4002:cut"), "ok:null");
    ASSERT_EQ(waiting.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(waiting.get(), R"(ok:["the connection is closed","the connection is closed"])");
    const auto m = await_messages(ch, 1);
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0], (Json{{"type", "Close"}, {"data", {{"code", 4002}, {"reason", "cut"}}}}));
    // Its place comes after the end: it is refused at once.
    EXPECT_EQ(call(plugin, "send", {{"id", id}, {"seq", 0}, {"messages", Json::array({Json{{"type", "Text"}, {"data", "x"}}})}}),
              R"(ok:["the connection is closed"])");

    // The page going away ends a connection with a batch still waiting.
    const auto other = connect(plugin, nullptr, false, "main", "/ending-page");
    auto held = std::async(std::launch::async, [&] {
        return call(plugin, "send", {{"id", other}, {"seq", 3}, {"messages", Json::array({Json{{"type", "Text"}, {"data", "never"}}})}});
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    plugin.page_gone("main");
    ASSERT_EQ(held.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(held.get(), R"(ok:["the connection is closed"])");
    EXPECT_EQ(closes_of("/ending-page"), std::vector<int>{1001});
}

// A peer that stops reading: once the socket's buffers are full, every send
// waits for its write instead of piling up in memory, and the waiting sends
// are answered when the connection ends.
TEST_F(WebSocket, APeerThatStopsReadingHoldsUpTheSendsNotMemory) {
    const auto id = connect(plugin, nullptr, false, "main", "/stalled");
    ASSERT_EQ(send_text(plugin, id, "stall"), "ok:null");
    const std::string mib(std::size_t{1} << 20, 's');
    std::atomic<int> written{0};
    [[maybe_unused]] const std::uint64_t before = quill::testing::process_status_kib("VmRSS:");
    constexpr int senders = 8;
    std::vector<std::future<std::string>> sending;
    for (int s = 0; s < senders; ++s)
        sending.push_back(std::async(std::launch::async, [&] {
            for (;;) {
                std::string r = send_text(plugin, id, mib);
                if (r != "ok:null") return r;
                ++written;
            }
        }));
    // Writes go on until the kernel's buffers on both sides are full.
    int seen = -1;
    for (int i = 0; i < 100 && written.load() != seen; ++i) {
        seen = written.load();
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    EXPECT_EQ(written.load(), seen) << "the sends never stopped";
    EXPECT_LT(seen, 64) << "MiB written to a peer that reads nothing";
    for (auto& s : sending) EXPECT_EQ(s.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
#if !defined(__SANITIZE_ADDRESS__)
    EXPECT_LT(quill::testing::process_status_kib("VmRSS:"), before + (96u << 10)) << "KiB, from " << before;
#endif
    plugin.page_gone("main");
    for (auto& s : sending) {
        ASSERT_EQ(s.wait_for(std::chrono::seconds(60)), std::future_status::ready);
        EXPECT_TRUE(s.get().starts_with("error:"));
    }
    EXPECT_EQ(plugin.open_connections(), 0u);
}

// A server that floods a page that takes nothing: the connection reads no
// further than the bound, so the server's own writes stall; once the page
// takes what it was handed, the rest arrives whole and in order. Plain and
// over TLS.
TEST_F(WebSocket, AFloodWaitsInTheSocketWhileThePageTakesNothing) {
    for (const bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "wss" : "ws");
        hold_page = true;
        const auto id = connect(plugin, nullptr, tls, "main", "/flood");
        hold_page = false;
        auto page = held;
        ASSERT_EQ(send_text(plugin, id, k_flood), "ok:null");
        const int written = await_stall(*page);
        EXPECT_GT(page->handed(), 0u);
        EXPECT_LE(page->handed(), k_held_most);
        EXPECT_LT(written, k_flood_texts) << "the server's writes never stalled";
        page->release();
        const std::size_t total = std::size_t{k_flood_texts} * 65536;
        for (int i = 0; i < 3000 && page->handed() < total + 4 * k_flood_texts; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        const auto m = flat(page);
        ASSERT_EQ(m.size(), std::size_t{k_flood_texts});
        expect_flood_prefix(m, k_flood_texts);
        EXPECT_EQ(send_text(plugin, id, "after the flood"), "ok:null");
        EXPECT_EQ(await_messages(page, k_flood_texts + 1).back(), (Json{{"type", "Text"}, {"data", "after the flood"}}));
    }
}

// A message larger than the bound still goes to a page that has nothing
// else waiting; the next one waits until the page takes it.
TEST_F(WebSocket, AMessageLargerThanTheBoundStillReachesThePage) {
    hold_page = true;
    const auto id = connect(plugin, nullptr, false, "main", "/large");
    hold_page = false;
    auto page = held;
    const std::size_t large = std::size_t{12} << 20;
    ASSERT_EQ(send_text(plugin, id, "big:" + std::to_string(large)), "ok:null");
    ASSERT_EQ(send_text(plugin, id, "big:" + std::to_string(large)), "ok:null");
    ASSERT_EQ(send_text(plugin, id, "after"), "ok:null");
    auto m = await_messages(page, 1);
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0]["data"].get_ref<const std::string&>().size(), large);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(flat(page).size(), 1u) << "read past the bound";
    page->release();
    m = await_messages(page, 3);
    ASSERT_EQ(m.size(), 3u);
    EXPECT_EQ(m[1]["data"].get_ref<const std::string&>(), std::string(large, 'x'));
    EXPECT_EQ(m[2], (Json{{"type", "Text"}, {"data", "after"}}));
}

// However a flooded connection ends while its page takes nothing (either
// side closes, the server drops it, the page goes), it ends as it would
// otherwise: the page gets what came before in order, the end last, or
// nothing more once it is gone, and the connection is over.
TEST_F(WebSocket, AFloodedConnectionEndsAsAnyOtherWhileThePageTakesNothing) {
    enum class End { server_close, page_close, server_cut, page_gone, channel_closed };
    struct Case {
        const char* path;
        End end;
    };
    for (const Case& c : {Case{"/flood-server-close", End::server_close}, Case{"/flood-page-close", End::page_close},
                          Case{"/flood-cut", End::server_cut}, Case{"/flood-page-gone", End::page_gone},
                          Case{"/flood-channel-closed", End::channel_closed}}) {
        SCOPED_TRACE(c.path);
        hold_page = true;
        const auto id = connect(plugin, nullptr, false, "main", c.path);
        hold_page = false;
        auto page = held;
        ASSERT_EQ(send_text(plugin, id, k_flood), "ok:null");
        EXPECT_LT(await_stall(*page), k_flood_texts);
        EXPECT_LE(page->handed(), k_held_most);
        std::optional<Json> last;
        switch (c.end) {
            case End::server_close:
                EXPECT_EQ(send_text(plugin, id, "close:4007:flooded"), "ok:null");
                last = Json{{"type", "Close"}, {"data", {{"code", 4007}, {"reason", "flooded"}}}};
                break;
            case End::page_close:
                EXPECT_EQ(call(plugin, "send", {{"id", id}, {"message", {{"type", "Close"}, {"data", {{"code", 4008}, {"reason", "enough"}}}}}}),
                          "ok:null");
                last = Json{{"type", "Close"}, {"data", {{"code", 4008}, {"reason", "enough"}}}};
                break;
            case End::server_cut:
                EXPECT_EQ(send_text(plugin, id, "cut"), "ok:null");
                break;
            case End::page_gone:
                plugin.page_gone("main");
                break;
            case End::channel_closed:
                page->close();
                break;
        }
        page->release();
        for (int i = 0; i < 3000 && plugin.open_connections() > 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(plugin.open_connections(), 0u);
        auto m = flat(page);
        ASSERT_FALSE(m.empty());
        switch (c.end) {
            case End::server_close:
            case End::page_close:
                EXPECT_EQ(m.back(), *last);
                m.pop_back();
                break;
            case End::server_cut:
                EXPECT_EQ(m.back()["type"], "Error") << m.back().dump().substr(0, 200);
                m.pop_back();
                break;
            case End::page_gone:
            case End::channel_closed:
                EXPECT_EQ(closes_of(c.path), std::vector<int>{1001});
                break;
        }
        // What came before the end: the flood's first texts, in order.
        expect_flood_prefix(m, m.size());
    }
}

TEST_F(WebSocket, CloseCodesFromEitherSideReachThePage) {
    auto id = connect(plugin);
    auto ch = channel;
    EXPECT_EQ(call(plugin, "send", {{"id", id}, {"message", {{"type", "Close"}, {"data", {{"code", 4001}, {"reason", "scene done"}}}}}}),
              "ok:null");
    auto m = await_messages(ch, 1);
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m.back(), (Json{{"type", "Close"}, {"data", {{"code", 4001}, {"reason", "scene done"}}}}));
    EXPECT_EQ(send_text(plugin, id, "late"), "error:the connection is closed");

    id = connect(plugin);
    ch = channel;
    send_text(plugin, id, "close:4002:cut");
    m = await_messages(ch, 1);
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m.back(), (Json{{"type", "Close"}, {"data", {{"code", 4002}, {"reason", "cut"}}}}));

    // Codes no endpoint may send are refused before anything is written.
    id = connect(plugin);
    for (int code : {1005, 1006, 1015, 999, 2999, 5000})
        EXPECT_EQ(call(plugin, "send", {{"id", id}, {"message", {{"type", "Close"}, {"data", {{"code", code}}}}}}),
                  "error:the close code " + std::to_string(code) + " cannot be sent");
}

TEST_F(WebSocket, AMessageOverTheLimitEndsTheConnectionWith1009) {
    const auto id = connect(plugin, {{"maxMessageSize", 1024}}, false, "main", "/big");
    auto ch = channel;
    send_text(plugin, id, "big:1000");
    send_text(plugin, id, "big:4096");
    auto m = await_messages(ch, 2);
    ASSERT_EQ(m.size(), 2u);
    EXPECT_EQ(m[0]["data"].get<std::string>().size(), 1000u);
    EXPECT_EQ(m[1], (Json{{"type", "Error"}, {"data", "a message was larger than 1024 bytes"}}));
    std::vector<int> closes;
    for (int i = 0; i < 300 && closes.empty(); ++i) {
        closes = server_closes("/big");
        if (closes.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_FALSE(closes.empty());
    EXPECT_EQ(closes.back(), 1009);
    EXPECT_EQ(plugin.open_connections(), 0u);
}

TEST_F(WebSocket, ThePageSetsSizesFromOneByteToTheMostAMessageMayHold) {
    const std::uint64_t most = k_websocket_most_message_bytes;
    struct Case {
        const char* name;
        std::uint64_t size;
        std::string answer;  // "" when the connection opens
    };
    for (const Case& c : {Case{"maxMessageSize", 0, "error:maxMessageSize must be at least 1"},
                          Case{"maxMessageSize", most + 1, "error:maxMessageSize must be at most " + std::to_string(most)},
                          Case{"maxMessageSize", std::uint64_t{1} << 62,
                               "error:maxMessageSize must be at most " + std::to_string(most)},
                          Case{"maxMessageSize", most, ""},
                          Case{"maxFrameSize", 0, "error:maxFrameSize must be at least 1"},
                          Case{"maxFrameSize", most + 1, "error:maxFrameSize must be at most " + std::to_string(most)},
                          Case{"maxFrameSize", most, ""}}) {
        SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.size));
        const std::string r = call(plugin, "connect", {{"url", url()}, {"onMessage", "__CHANNEL__:3"},
                                                       {"config", {{c.name, c.size}}}});
        if (c.answer.empty())
            EXPECT_TRUE(r.starts_with("ok:")) << r;
        else
            EXPECT_EQ(r, c.answer);
    }
}

TEST_F(WebSocket, AMessageAboveTheWrittenFrameSizeGoesWholeInSeveralFrames) {
    // The page allows frames of 64 MiB; what goes out is cut at 16 MiB.
    const auto id = connect(plugin, {{"maxMessageSize", 32 << 20}, {"maxFrameSize", 64 << 20}});
    auto ch = channel;
    std::string text(k_websocket_most_written_frame_bytes + (4 << 20) + 7, ' ');
    for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + (i * 7919) % 26);
    EXPECT_EQ(send_text(plugin, id, text), "ok:null");
    auto m = await_messages(ch, 1);
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0]["type"], "Text");
    EXPECT_TRUE(m[0]["data"].get<std::string>() == text) << "the echo differs";
}

TEST_F(WebSocket, TlsIsCheckedAgainstTheTrustedCertificates) {
    const auto id = connect(plugin, nullptr, true);
    auto ch = channel;
    send_text(plugin, id, "over TLS");
    auto m = await_messages(ch, 1);
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0]["data"], "over TLS");

    WebSocketPlugin system_store_only;
    const std::string r =
        call(system_store_only, "connect", {{"url", url(true)}, {"onMessage", "__CHANNEL__:1"}});
    EXPECT_TRUE(r.starts_with("error:cannot connect to the WebSocket server: ")) << r;
    EXPECT_NE(r.find("certificate"), std::string::npos) << r;
}

TEST_F(WebSocket, ThePageSetsItsOwnHeadersButNotTheHandshakes) {
    const auto id = connect(plugin, {{"headers", Json::array({Json::array({"X-Scene", "12A"})})}});
    auto ch = channel;
    send_text(plugin, id, "headers");
    auto m = await_messages(ch, 1);
    ASSERT_EQ(m.size(), 1u);
    const Json seen = Json::parse(m[0]["data"].get<std::string>());
    EXPECT_EQ(seen["x-scene"], "12A");
    EXPECT_EQ(seen["host"], "127.0.0.1:" + std::to_string(Peer::get().port));
    for (std::string name : {"Host", "Upgrade", "Connection", "Sec-WebSocket-Key", "Sec-WebSocket-Extensions",
                             "Proxy-Authorization"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(call(plugin, "connect", {{"url", url()}, {"onMessage", "__CHANNEL__:2"},
                                           {"config", {{"headers", Json::array({Json::array({name, "x"})})}}}}),
                  "error:the header " + name + " cannot be set by the page");
    }
    EXPECT_EQ(call(plugin, "connect", {{"url", url()}, {"onMessage", "__CHANNEL__:2"},
                                       {"config", {{"proxy", "http://127.0.0.1:9"}}}}),
              "error:a proxy cannot be set by the page");
    for (std::string bad : {"http://127.0.0.1/", "ftp://x/", "ws:///nohost", "nothing"})
        EXPECT_EQ(call(plugin, "connect", {{"url", bad}, {"onMessage", "__CHANNEL__:2"}}),
                  "error:not a WebSocket URL: " + bad);
}

TEST_F(WebSocket, ConnectionsEndWithTheirPageAndWithThePlugin) {
    connect(plugin, nullptr, false, "main", "/gone-page");
    const auto other = connect(plugin, nullptr, false, "other-view", "/other-page");
    auto other_channel = channel;
    ASSERT_EQ(plugin.open_connections(), 2u);
    plugin.page_gone("main");
    EXPECT_EQ(closes_of("/gone-page"), std::vector<int>{1001});
    EXPECT_EQ(plugin.open_connections(), 1u);
    EXPECT_EQ(send_text(plugin, other, "still here"), "ok:null");
    EXPECT_EQ(await_messages(other_channel, 1).size(), 1u);

    // A page that cannot take messages any more: the connection goes.
    const auto id = connect(plugin, nullptr, false, "main", "/closed-channel");
    channel->close();
    send_text(plugin, id, "nobody reads this");
    EXPECT_EQ(closes_of("/closed-channel"), std::vector<int>{1001});

    // All end with the plugin (at exit).
    {
        WebSocketPlugin short_lived;
        connect(short_lived, nullptr, false, "main", "/at-exit");
    }
    EXPECT_EQ(closes_of("/at-exit"), std::vector<int>{1001});
    EXPECT_EQ(server_closes("/other-page"), std::vector<int>{});
}

TEST_F(WebSocket, AConnectionWhosePageWentDuringItsHandshakeEndsWhenTheHandshakeDoes) {
    // A connect from the web view `view` on another thread, with a channel
    // of its own; the server holds the handshake of "/held..." paths until
    // told to go on.
    auto connect_held = [&](const std::string& path, const std::string& view) {
        return std::async(std::launch::async, [this, path, view] {
            const quill::IpcPayload payload{Json{{"url", url(false, path)}, {"onMessage", "__CHANNEL__:9"}}};
            const Headers headers;
            const GrantedScopes scopes;
            const std::function<ChannelPtr(std::uint32_t)> open = [](std::uint32_t id) {
                return std::make_shared<RecordingChannel>(id);
            };
            auto r = plugin.call(PluginCall{"connect", payload, headers, app, scopes, view, open});
            if (!r) return std::string("none");
            if (!*r) return "error:" + r->error();
            return "ok:" + std::get<Json>(**r).dump();
        });
    };
    auto handshake_held = [&] {
        for (int i = 0; i < 300; ++i) {
            if (ask_server("held") == "1") return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    };

    auto pending = connect_held("/held-page", "main");
    ASSERT_TRUE(handshake_held());
    plugin.page_gone("main");
    EXPECT_EQ(ask_server("release"), "1");
    EXPECT_EQ(pending.get(), "error:the page that asked for the connection is gone");
    EXPECT_EQ(closes_of("/held-page"), std::vector<int>{1001});
    EXPECT_EQ(plugin.open_connections(), 0u);

    // The page of another web view going meanwhile leaves it be.
    auto kept = connect_held("/held-kept", "main");
    ASSERT_TRUE(handshake_held());
    plugin.page_gone("other-view");
    EXPECT_EQ(ask_server("release"), "1");
    EXPECT_TRUE(kept.get().starts_with("ok:"));
    EXPECT_EQ(plugin.open_connections(), 1u);
}

}  // namespace
}  // namespace shell::plugins
