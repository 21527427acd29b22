// The coordinator and worker child modes of the real executable, through
// real pipes, with a real RPC worker and the tiny model.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "core/strict_json.hpp"
#include "local_ai/generate.hpp"
#include "local_ai/pool/wire.hpp"
#include "local_ai/text_engine.hpp"
#include "other_user_listener.hpp"
#include "pool_process.hpp"
#include "temp_folder.hpp"
#include "tiny_gguf.hpp"

namespace quill {
namespace {

using testing::PoolProcess;
namespace fs = std::filesystem;

const std::string k_coordinator = "--quillmark-rpc-coordinator";

json::Json parse(const std::string& line) { return json::Json::parse(line); }

std::string load_line(const fs::path& model, const std::vector<std::string>& workers, bool include_local = false) {
    return local_ai::pool::encode_to_child(local_ai::pool::LoadMessage{"tiny.gguf", model.string(), workers, include_local, 256, {}});
}

std::string generate_line(std::uint32_t id, std::uint32_t max_tokens = 12, const std::string& prompt = "hello") {
    local_ai::GenerateRequest request;
    request.model_file = "tiny.gguf";
    request.prompt = prompt;
    request.max_tokens = max_tokens;
    request.temperature = 0.0f;
    return local_ai::pool::encode_to_child(local_ai::pool::GenerateMessage{id, request});
}

// A real worker on a loopback port, accepting once its server is up.
struct Worker {
    std::uint16_t port = testing::free_loopback_port();
    std::string endpoint = "127.0.0.1:" + std::to_string(port);
    testing::TempFolder cache;
    PoolProcess process{{"--quillmark-rpc-worker", endpoint, (cache.path() / "a" / "b").string()}};
    bool start() {
        auto line = process.read_line();
        return line && line->find("\"listening\"") != std::string::npos && testing::wait_listening(port);
    }
};

struct Collected {
    std::string text;
    std::string finish;
    std::vector<std::string> errors;
    int progress = 0;
};

// Reads event lines of generation `id` until its done or error.
Collected collect(PoolProcess& child, std::uint32_t id) {
    Collected c;
    while (auto line = child.read_line()) {
        auto j = parse(*line);
        EXPECT_EQ(j["type"], "event") << *line;
        EXPECT_EQ(j["id"], id) << *line;
        const auto& e = j["event"];
        if (e["type"] == "token") c.text += e["text"].get<std::string>();
        else if (e["type"] == "progress") ++c.progress;
        else if (e["type"] == "done") {
            c.finish = e["finish"];
            return c;
        } else {
            c.errors.push_back(e["message"]);
            return c;
        }
    }
    ADD_FAILURE() << "output ended before generation " << id << " ended";
    return c;
}

class PoolModel : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new testing::TempFolder;
        ASSERT_TRUE(fixtures::write_tiny_llama_gguf(dir_->path() / "tiny.gguf"));
    }
    static void TearDownTestSuite() { delete dir_; }
    static fs::path model() { return dir_->path() / "tiny.gguf"; }
    static testing::TempFolder* dir_;
};
testing::TempFolder* PoolModel::dir_ = nullptr;

TEST(CoordinatorChild, InputLinesAreReadOrRefusedOneByOne) {
    PoolProcess child({k_coordinator});
    ASSERT_GT(child.pid(), 0);
    // Blank lines are skipped without a word; each bad line is named on
    // standard error and the child goes on.
    ASSERT_TRUE(child.write("\n   \n\t\r\n"));
    ASSERT_TRUE(child.line("{}"));
    ASSERT_TRUE(child.line("not json"));
    ASSERT_TRUE(child.line(R"({"op":"reload"})"));
    ASSERT_TRUE(child.line(R"({"op":"cancel"})"));
    ASSERT_TRUE(child.line(R"({"op":"cancel","id":99})"));  // never sent: nothing happens
    ASSERT_TRUE(child.line(generate_line(7)));
    auto answer = child.read_line();
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, R"({"type":"event","id":7,"event":{"type":"error","message":"pool not loaded"}})");
    ASSERT_TRUE(child.line(R"({"op":"shutdown"})"));
    EXPECT_EQ(child.wait(), 0);
    EXPECT_FALSE(child.read_line());  // nothing else on standard output
    const std::string err = child.read_all_err();
    EXPECT_NE(err.find("rpc coordinator: bad message: missing field `op`\n"), std::string::npos) << err;
    EXPECT_NE(err.find("rpc coordinator: bad message: unknown variant `reload`, expected one of `load`, "
                       "`generate`, `cancel`, `shutdown`\n"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("rpc coordinator: bad message: missing field `id`\n"), std::string::npos) << err;
    // One complaint per bad line, the blank ones silent.
    std::size_t complaints = 0;
    for (auto at = err.find("bad message"); at != std::string::npos; at = err.find("bad message", at + 1)) ++complaints;
    EXPECT_EQ(complaints, 4u) << err;
}

TEST(CoordinatorChild, EndOfInputEndsWithZero) {
    PoolProcess child({k_coordinator});
    child.close_input();
    EXPECT_EQ(child.wait(), 0);
}

TEST(CoordinatorChild, InputThatIsNotUtf8EndsTheReader) {
    PoolProcess child({k_coordinator});
    ASSERT_TRUE(child.write("\xff\xfe\n"));
    // The reader has stopped: the child ends although its input is open.
    EXPECT_EQ(child.wait(), 0);
}

TEST_F(PoolModel, LoadWithoutDevicesFails) {
    PoolProcess child({k_coordinator});
    // includeLocal absent means true; this computer has no graphics device.
    ASSERT_TRUE(child.line(R"({"op":"load","file":"tiny.gguf","path":")" + model().string() + R"(","workers":[]})"));
    auto answer = child.read_line();
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, R"({"type":"failed","message":"no devices to load the model onto"})");
    EXPECT_EQ(child.wait(), 1);
}

TEST_F(PoolModel, WorkerWithoutServerFailsTheLoadWithTheLibrarysText) {
    const std::string nobody = "127.0.0.1:" + std::to_string(testing::free_loopback_port());
    PoolProcess child({k_coordinator});
    ASSERT_TRUE(child.line(load_line(model(), {nobody})));
    auto answer = child.read_line();
    ASSERT_TRUE(answer);
    auto j = parse(*answer);
    EXPECT_EQ(j["type"], "failed");
    // The worker as entered and the library's own words, without the
    // source file and line the library prefixes them with.
    EXPECT_EQ(j["message"], nobody + ": Failed to connect to " + nobody) << *answer;
    EXPECT_NE(child.wait(), 0);
}

TEST_F(PoolModel, PooledGreedyOutputEqualsInProcessOutput) {
    // In this process, on the CPU.
    std::string local;
    {
        local_ai::TextEngine engine;
        ASSERT_TRUE(local_ai::ensure_loaded(engine, "tiny.gguf", model(), 256));
        local_ai::GenerateRequest request;
        request.model_file = "tiny.gguf";
        request.prompt = "hello";
        request.max_tokens = 12;
        request.temperature = 0.0f;
        std::atomic<bool> cancel{false};
        const local_ai::GenEventSink sink = [&](const local_ai::GenEvent& e) {
            if (auto* t = std::get_if<local_ai::GenEvent::Token>(&e.value)) local += t->text;
        };
        ASSERT_TRUE(local_ai::generate_text(engine, "tiny.gguf", model(), request, cancel, sink));
        local_ai::unload_text_model(engine);
    }
    ASSERT_FALSE(local.empty());

    Worker worker;
    ASSERT_TRUE(worker.start()) << worker.process.err_so_far();
    PoolProcess child({k_coordinator});
    ASSERT_TRUE(child.line(load_line(model(), {worker.endpoint})));
    auto ready = child.read_line();
    ASSERT_TRUE(ready) << child.err_so_far();
    auto r = parse(*ready);
    ASSERT_EQ(r["type"], "ready") << *ready;
    ASSERT_EQ(r["devices"].size(), 1u) << *ready;
    EXPECT_EQ(r["devices"][0].get<std::string>().rfind(worker.endpoint + ": RPC", 0), 0u) << *ready;
    EXPECT_TRUE(r["loadMs"].is_number_unsigned());

    ASSERT_TRUE(child.line(generate_line(1)));
    Collected pooled = collect(child, 1);
    EXPECT_TRUE(pooled.errors.empty()) << pooled.errors[0];
    EXPECT_EQ(pooled.text, local);
    EXPECT_EQ(pooled.finish, "length");

    // A cancel for a generation that still waits behind another one ends it
    // as cancelled when its turn comes.
    // (One write, so the three lines arrive together.)
    ASSERT_TRUE(child.write(generate_line(2, 24) + "\n" + generate_line(3) + "\n" + R"({"op":"cancel","id":3})" + "\n"));
    EXPECT_EQ(collect(child, 2).finish, "length");
    Collected third = collect(child, 3);
    EXPECT_EQ(third.finish, "cancel");
    EXPECT_TRUE(third.text.empty());

    // A shutdown while a generation runs lets it finish first.
    ASSERT_TRUE(child.line(generate_line(4, 16)));
    ASSERT_TRUE(child.line(R"({"op":"shutdown"})"));
    EXPECT_EQ(collect(child, 4).finish, "length");
    EXPECT_EQ(child.wait(), 0);
}

// Generations that name no context get the pool's, and the context made
// for the first one serves the next: making one anew costs the workers'
// allocations on every generation. (The model's training context is larger
// than the pool's, so the pool's is the one that shows.)
TEST_F(PoolModel, GenerationsUseThePoolsContextAndKeepIt) {
    fixtures::TinyModelOptions options;
    options.n_ctx_train = 2048;
    const fs::path wide = dir_->path() / "wide.gguf";
    ASSERT_TRUE(fixtures::write_tiny_llama_gguf(wide, options));
    Worker worker;
    ASSERT_TRUE(worker.start()) << worker.process.err_so_far();
    PoolProcess child(std::vector<std::string>{k_coordinator}, {"QUILLMARK_LOG=debug"});
    ASSERT_TRUE(child.line(local_ai::pool::encode_to_child(
        local_ai::pool::LoadMessage{"tiny.gguf", wide.string(), {worker.endpoint}, false, 600, {}})));
    auto ready = child.read_line();
    ASSERT_TRUE(ready) << child.err_so_far();
    ASSERT_EQ(parse(*ready)["type"], "ready") << *ready;
    for (std::uint32_t id : {1u, 2u, 3u}) {
        ASSERT_TRUE(child.line(generate_line(id, 4)));
        const Collected c = collect(child, id);
        EXPECT_TRUE(c.errors.empty()) << c.errors[0];
        EXPECT_EQ(c.finish, "length");
    }
    ASSERT_TRUE(child.line(R"({"op":"shutdown"})"));
    EXPECT_EQ(child.wait(), 0);
    const std::string err = child.read_all_err();
    auto count = [&](const std::string& needle) {
        std::size_t n = 0;
        for (auto at = err.find(needle); at != std::string::npos; at = err.find(needle, at + 1)) ++n;
        return n;
    };
    EXPECT_EQ(count("local-ai: context n_ctx=600 for prompt="), 3u) << err;
    EXPECT_EQ(count("local-ai: context n_ctx="), 3u) << err;
    EXPECT_EQ(count("constructing llama_context"), 1u) << err;
}

// Bytes the worker listening on `port` has been sent and not yet read, on
// its established links (from /proc/net/tcp: the stopped worker reads none).
std::size_t unread_by_worker(std::uint16_t port) {
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);  // the header
    std::size_t unread = 0;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues;
        fields >> slot >> local >> remote >> state >> queues;
        const auto colon = local.find(':'), queue_colon = queues.find(':');
        if (colon == std::string::npos || queue_colon == std::string::npos || state != "01") continue;
        if (std::stoul(local.substr(colon + 1), nullptr, 16) != port) continue;
        unread += std::stoul(queues.substr(queue_colon + 1), nullptr, 16);
    }
    return unread;
}

bool wait_worker_stuck(std::uint16_t port) {
    const auto deadline = std::chrono::steady_clock::now() + testing::k_patience;
    while (std::chrono::steady_clock::now() < deadline) {
        if (unread_by_worker(port) > 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// A lent computer that stays connected but stops answering (here: its
// worker stopped) leaves the library waiting with no time limit. Only a
// running generation whose cancel goes unheeded ends the child, with a
// reason; one cancelled while queued behind a stuck one does not.
TEST_F(PoolModel, ACancelALentComputerNeverAnswersEndsThePool) {
    Worker worker;
    ASSERT_TRUE(worker.start()) << worker.process.err_so_far();
    PoolProcess child(std::vector<std::string>{k_coordinator}, {"QUILLMARK_POOL_CANCEL_GRACE_MS=2000"});
    ASSERT_TRUE(child.line(load_line(model(), {worker.endpoint})));
    auto ready = child.read_line();
    ASSERT_TRUE(ready) << child.err_so_far();
    ASSERT_EQ(parse(*ready)["type"], "ready") << *ready;

    ASSERT_EQ(::kill(worker.process.pid(), SIGSTOP), 0);
    ASSERT_TRUE(child.line(generate_line(1, 8)));
    ASSERT_TRUE(wait_worker_stuck(worker.port));
    ASSERT_TRUE(child.line(generate_line(2)));
    ASSERT_TRUE(child.line(R"({"op":"cancel","id":2})"));
    // Well past the grace: the queued generation's cancel waits its turn.
    EXPECT_FALSE(child.read_line(std::chrono::milliseconds(5000))) << "the child spoke while its worker was stopped";
    ASSERT_EQ(::kill(worker.process.pid(), SIGCONT), 0);
    EXPECT_EQ(collect(child, 1).finish, "length");
    EXPECT_EQ(collect(child, 2).finish, "cancel");

    ASSERT_EQ(::kill(worker.process.pid(), SIGSTOP), 0);
    ASSERT_TRUE(child.line(generate_line(3, 8)));
    ASSERT_TRUE(wait_worker_stuck(worker.port));
    ASSERT_TRUE(child.line(R"({"op":"cancel","id":3})"));
    const Collected stuck = collect(child, 3);
    ASSERT_EQ(stuck.errors.size(), 1u);
    EXPECT_EQ(stuck.errors[0], "a lent computer stopped answering: the generation could not be cancelled, so the pool has ended");
    EXPECT_EQ(child.wait(), 3);
    ::kill(worker.process.pid(), SIGCONT);
}

TEST_F(PoolModel, SecondLoadAndRepeatedWorkerFail) {
    Worker worker;
    ASSERT_TRUE(worker.start()) << worker.process.err_so_far();
    {
        PoolProcess child({k_coordinator});
        ASSERT_TRUE(child.line(load_line(model(), {worker.endpoint, worker.endpoint})));
        auto answer = child.read_line();
        ASSERT_TRUE(answer);
        EXPECT_EQ(parse(*answer)["message"], worker.endpoint + " is listed twice");
        EXPECT_EQ(child.wait(), 1);
    }
    PoolProcess child({k_coordinator});
    ASSERT_TRUE(child.line(load_line(model(), {worker.endpoint})));
    ASSERT_TRUE(child.line(load_line(model(), {worker.endpoint})));
    auto ready = child.read_line();
    ASSERT_TRUE(ready) << child.err_so_far();
    EXPECT_EQ(parse(*ready)["type"], "ready");
    auto second = child.read_line();
    ASSERT_TRUE(second);
    EXPECT_EQ(parse(*second)["message"].get<std::string>().rfind("llama backend init: ", 0), 0u) << *second;
    EXPECT_EQ(child.wait(), 1);
}

// A one-link stand-in for a lender's RPC server on a loopback port: it
// answers the client's handshake with `version` (major, minor, patch) and
// then reports `devices` devices, or closes the link after the handshake
// request when `hang_up`.
// Only as much of the library's wire form as a load's first two requests
// need: each request is a command byte, a 64-bit size and that many bytes;
// each answer a 64-bit size and its bytes.
struct StandInServer {
    std::array<std::uint8_t, 3> version;
    std::uint32_t devices;
    bool hang_up;
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    std::uint16_t port = 0;
    std::thread thread;

    StandInServer(std::array<std::uint8_t, 3> server_version, std::uint32_t device_count, bool close_after_hello)
        : version(server_version), devices(device_count), hang_up(close_after_hello) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener, 4) != 0 ||
            ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            return;
        port = ntohs(a.sin_port);
        thread = std::thread([this] { serve(); });
    }
    ~StandInServer() {
        ::shutdown(listener, SHUT_RDWR);
        if (thread.joinable()) thread.join();
        ::close(listener);
    }
    std::string endpoint() const { return "127.0.0.1:" + std::to_string(port); }

    static bool read_exact(int fd, void* to, std::size_t n) {
        auto* at = static_cast<char*>(to);
        while (n > 0) {
            const ssize_t got = ::read(fd, at, n);
            if (got <= 0) return false;
            at += got;
            n -= static_cast<std::size_t>(got);
        }
        return true;
    }
    // One request; its body is read and dropped.
    static bool read_request(int fd, std::uint8_t& command) {
        std::uint64_t size = 0;
        if (!read_exact(fd, &command, 1) || !read_exact(fd, &size, sizeof size) || size > 4096) return false;
        char body[4096];
        return read_exact(fd, body, size);
    }
    static void answer(int fd, const void* body, std::uint64_t size) {
        std::string out(reinterpret_cast<const char*>(&size), sizeof size);
        out.append(static_cast<const char*>(body), size);
        (void)::write(fd, out.data(), out.size());
    }
    void serve() {
        const int link = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (link < 0) return;
        std::uint8_t command = 0;
        constexpr std::uint8_t k_hello = 14, k_device_count = 15;
        if (read_request(link, command) && command == k_hello && !hang_up) {
            // Version, one byte of padding, then the transport capabilities (none).
            std::uint8_t hello[28] = {version[0], version[1], version[2], 0};
            answer(link, hello, sizeof hello);
            if (read_request(link, command) && command == k_device_count) answer(link, &devices, sizeof devices);
            // Wait for the client to let go.
            while (read_request(link, command)) {
            }
        }
        ::close(link);
    }
};

// A lender whose server answers but lends nothing, speaks another protocol
// version (any of its three numbers), or hangs up: the load fails, naming
// the worker as it was given.
TEST_F(PoolModel, WorkerThatLendsNothingFailsTheLoadNamingIt) {
    struct Case {
        std::array<std::uint8_t, 3> version;
        std::uint32_t devices;
        bool hang_up;
        std::string message;  // after the endpoint
        bool exact;
    };
    const Case cases[] = {
        {{8, 0, 1}, 0, false, " lent no devices", true},
        {{7, 0, 1}, 1, false, "RPC handshake failed for ", false},
        {{8, 1, 1}, 1, false, "RPC handshake failed for ", false},
        {{8, 0, 2}, 1, false, "RPC handshake failed for ", false},
        {{8, 0, 0}, 1, false, "RPC handshake failed for ", false},
        {{8, 0, 1}, 1, true, "Remote RPC server crashed or returned malformed response", false},
    };
    for (const Case& c : cases) {
        StandInServer server(c.version, c.devices, c.hang_up);
        ASSERT_NE(server.port, 0);
        PoolProcess child({k_coordinator});
        ASSERT_TRUE(child.line(load_line(model(), {server.endpoint()})));
        auto answer = child.read_line();
        ASSERT_TRUE(answer) << child.err_so_far();
        auto j = parse(*answer);
        EXPECT_EQ(j["type"], "failed") << *answer << " " << int(c.version[2]);
        const std::string message = j["message"].get<std::string>();
        if (c.exact)
            EXPECT_EQ(message, server.endpoint() + c.message);
        else
            EXPECT_NE(message.find(c.message), std::string::npos) << message;
        EXPECT_NE(child.wait(), 0) << message;
    }
}

TEST(RpcWorkerChild, LendsTheCpuOnLoopbackOnly) {
    Worker worker;
    auto line = worker.process.read_line();
    ASSERT_TRUE(line);
    EXPECT_EQ(*line, R"({"type":"listening","endpoint":")" + worker.endpoint + "\"}");
    EXPECT_TRUE(worker.process.wait_err("rpc worker: lending CPU ("));
    ASSERT_TRUE(testing::wait_listening(worker.port));
    EXPECT_TRUE(fs::is_directory(worker.cache.path() / "a" / "b"));

    // Every other address is refused before anything listens.
    for (const std::string endpoint : {"0.0.0.0:5000", "192.168.1.20:5000", "[fd12::1]:5000", "localhost:5000"}) {
        PoolProcess refused({"--quillmark-rpc-worker", endpoint, worker.cache.path().string()});
        EXPECT_EQ(refused.wait(), 2) << endpoint;
        EXPECT_FALSE(refused.read_line()) << endpoint;
        EXPECT_NE(refused.read_all_err().find("rpc worker: the endpoint must be a loopback address\n"),
                  std::string::npos)
            << endpoint;
    }
}

// The server's bind fails on a port that is taken (here by another
// account): the worker says so and exits 1, never announcing itself.
TEST(RpcWorkerChild, ABindThatFailsIsAFailure) {
    ASSERT_EQ(::geteuid(), 0u) << "needs root to act as another user";
    const std::uint16_t port = testing::free_loopback_port();
    testing::OtherUserListener squatter(port);
    ASSERT_TRUE(squatter.listening()) << squatter.report();
    testing::TempFolder cache;
    const std::string endpoint = "127.0.0.1:" + std::to_string(port);
    PoolProcess worker({"--quillmark-rpc-worker", endpoint, cache.path().string()});
    EXPECT_EQ(worker.wait(), 1);
    EXPECT_FALSE(worker.read_line());
    EXPECT_NE(worker.read_all_err().find("rpc worker: could not listen on " + endpoint +
                                         " (is another program using the port?)\n"),
              std::string::npos)
        << worker.err_so_far();
}

}  // namespace
}  // namespace quill
