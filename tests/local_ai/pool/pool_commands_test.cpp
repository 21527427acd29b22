// The pool commands over the headless app: start refusals, stand-in
// coordinators that exit, talk nonsense or stay silent, and a real pool of a
// real coordinator child and a real worker on loopback serving generations
// through local_ai_generate.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "core/log.hpp"
#include "job_process/job_registry.hpp"
#include "pool_app.hpp"

namespace quill {
namespace {

namespace fs = std::filesystem;
using json::Json;
using testing::eventually;
using namespace std::chrono_literals;

// A loopback listener that accepts and drops: a worker that probes answer.
struct ProbeTarget {
    // Close-on-exec keeps the socket out of the child processes a test starts; an inherited copy
    // would hold the port open after this object is gone.
    UniqueFd fd{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    std::uint16_t port = 0;
    // Nothing here calls accept(). The kernel completes connections into the backlog of 16 by
    // itself, which is enough for a probe that just connects.
    ProbeTarget() {
        // The port stays 0 in the zeroed address, so the kernel picks a free one and getsockname()
        // reads it back.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd.get(), 16);
        socklen_t len = sizeof a;
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
    }
    std::string endpoint() const { return "127.0.0.1:" + std::to_string(port); }
};

class PoolCommands : public testing::PoolAppTest {
protected:
    static void SetUpTestSuite() { write_model(); }
    static void TearDownTestSuite() { drop_model(); }
    // Both names hold the same bytes. Tests tell the pooled model from a locally run one by file
    // name alone.
    void SetUp() override { open_app({"tiny.gguf", "other.gguf"}); }
    void TearDown() override { close_app(); }
    // Returns -1 when there is no pool or no child. Callers must check for that before they pass
    // the result to kill().
    pid_t coordinator_pid() {
        auto slot = pool_->pool.lock_anyway();
        if (!*slot) return -1;
        auto child = (*slot)->child.lock_anyway();
        return *child ? (*child)->pid() : -1;
    }
};

TEST_F(PoolCommands, StartRefusalsComeBeforeAnyChild) {
    // A token has 64 characters. The last case below drops one and sends 63, which is refused as
    // not valid rather than as missing.
    const std::string long_token(64, 'a');
    struct Case {
        Json request;
        std::string error;
    };
    // The cases cover the file name, the installed file, the worker list, the address range,
    // duplicates and tokens. A link-local address needs a token, while the loopback address
    // further down gets as far as the connection probe without one.
    const Case cases[] = {
        {Json{{"modelFile", "../x.gguf"}, {"workers", {"127.0.0.1:5000"}}}, "invalid model file name: ../x.gguf"},
        {Json{{"modelFile", "absent.gguf"}, {"workers", {"127.0.0.1:5000"}}}, "model file not installed: absent.gguf"},
        {Json{{"modelFile", "tiny.gguf"}, {"workers", Json::array()}}, "a pool needs at least one worker"},
        {Json{{"modelFile", "tiny.gguf"}, {"workers", {"8.8.8.8:5000"}}},
         "8.8.8.8:5000 is not a private-network address; pools only use addresses on a network you control"},
        {Json{{"modelFile", "tiny.gguf"}, {"workers", {"127.0.0.1:5000", "127.0.0.1:5000"}}},
         "127.0.0.1:5000 is listed twice"},
        {Json{{"modelFile", "tiny.gguf"}, {"workers", {"169.254.9.9:5000"}}},
         "169.254.9.9:5000 sent no token, so it is not used"},
        {Json{{"modelFile", "tiny.gguf"},
              {"workers", {"169.254.9.9:5000"}},
              {"tokens", {{"169.254.9.9:5000", long_token.substr(1)}}}},
         "169.254.9.9:5000 sent a token that is not valid"},
    };
    for (const auto& c : cases) {
        auto r = start(c.request);
        ASSERT_FALSE(r) << c.request.dump();
        EXPECT_EQ(r.error(), c.error);
    }
    // Nothing listens on a port that was just found free, so the probe is refused at once instead
    // of running into a timeout.
    const std::uint16_t closed = testing::free_loopback_port();
    auto unreachable = start(Json{{"modelFile", "tiny.gguf"}, {"workers", {"127.0.0.1:" + std::to_string(closed)}}});
    EXPECT_EQ(unreachable.error(), "cannot reach the worker at 127.0.0.1:" + std::to_string(closed) + ": Connection refused");
    // After all these refusals the status still reads as if no pool had ever been started.
    EXPECT_EQ(status(), Json::parse(R"({"active":false,"modelFile":null,"workers":[],"devices":[],"loadMs":null})"));
}

TEST_F(PoolCommands, StandInCoordinatorsThatFail) {
    ProbeTarget worker;
    const Json request{{"modelFile", "tiny.gguf"}, {"workers", {worker.endpoint()}}};
    struct Case {
        std::string script;
        std::string error;
    };
    // The first script reads the line it is sent and exits with 3, which must appear in the error.
    // The second prints a line that is not JSON, then an event, then a failure behind other text
    // on the same line; the first two must be skipped and the third found. It then sleeps on, so
    // the start itself has to end the child. With exec the sleep takes over the shell's process,
    // and killing that one process is enough.
    const Case cases[] = {
        {"read line; exit 3",
         "the pool coordinator exited while loading (exit status: 3) \u2014 a worker may have gone away"},
        {"read line; echo 'not json'; echo '{\"type\":\"event\",\"id\":1,\"event\":{\"type\":\"token\",\"text\":\"x\"}}'; "
         "echo 'noise {\"type\":\"failed\",\"message\":\"the model is broken\"}'; exec sleep 60",
         "the model is broken"},
    };
    for (const auto& c : cases) {
        // Starts from the current settings so that the program set by open_app() is kept.
        local_ai::pool::PoolSettings settings = local_ai::pool::pool_settings();
        settings.coordinator_command = std::vector<std::string>{"/bin/sh", "-c", c.script};
        local_ai::pool::set_pool_settings(settings);
        auto r = start(request);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.error);
        EXPECT_TRUE(job_process::lock_job_processes()->empty());  // the child was reaped
    }
}

TEST_F(PoolCommands, SilentCoordinatorIsCancelledByAStopOrANewerStart) {
    ProbeTarget worker;
    local_ai::pool::PoolSettings settings = local_ai::pool::pool_settings();
    // The child prints nothing and outlives the test's patience, so a cancel is what ends either
    // start.
    settings.coordinator_command = std::vector<std::string>{"/bin/sh", "-c", "exec sleep 600"};
    local_ai::pool::set_pool_settings(settings);
    const Json request{{"modelFile", "tiny.gguf"}, {"workers", {worker.endpoint()}}};
    // The lambda borrows `request`, which is safe to do because a future from std::async waits for
    // its thread when destroyed, and `request` is declared before both futures.
    auto first = std::async(std::launch::async, [&] { return start(request); });
    // The first child must be running before the second start, so that the newer start really
    // meets an older one under way.
    ASSERT_TRUE(eventually([] { return !job_process::lock_job_processes()->empty(); }));
    auto second = std::async(std::launch::async, [&] { return start(request); });
    auto older = first.get();
    ASSERT_FALSE(older);
    EXPECT_EQ(older.error(), "the pool start was cancelled");
    // The first start has returned, so the one process left is the second start's child. Without
    // this wait the stop could come before there was anything to cancel.
    ASSERT_TRUE(eventually([] { return job_process::lock_job_processes()->size() == 1; }));
    ASSERT_TRUE(call(commands::local_ai_pool_stop, "local_ai_pool_stop", Json::object()));
    auto newer = second.get();
    ASSERT_FALSE(newer);
    EXPECT_EQ(newer.error(), "the pool start was cancelled");
    EXPECT_TRUE(job_process::lock_job_processes()->empty());
}

TEST_F(PoolCommands, RealPoolServesGenerationsUntilItsChildIsLost) {
    const std::uint16_t port = testing::free_loopback_port();
    testing::TempFolder cache;
    testing::PoolProcess worker({"--quillmark-rpc-worker", "127.0.0.1:" + std::to_string(port), cache.path().string()});
    // The line shows that the worker process is up; the port is then awaited as well, because the
    // start would be refused if its probe came too early.
    ASSERT_TRUE(worker.read_line());
    ASSERT_TRUE(testing::wait_listening(port));
    const std::string endpoint = "127.0.0.1:" + std::to_string(port);

    auto started = start(Json{{"modelFile", "tiny.gguf"}, {"workers", {endpoint}}, {"nCtx", 256}});
    ASSERT_TRUE(started) << started.error();
    const Json s = std::get<Json>(started->value);
    EXPECT_EQ(s["active"], true);
    EXPECT_EQ(s["modelFile"], "tiny.gguf");
    EXPECT_EQ(s["workers"], Json::array({endpoint}));
    ASSERT_EQ(s["devices"].size(), 1u);
    // rfind with position 0 tests for a prefix: the device name begins with the endpoint of the
    // worker that offers it.
    EXPECT_EQ(s["devices"][0].get<std::string>().rfind(endpoint + ": ", 0), 0u);
    EXPECT_EQ(status(), s);

    // The pool's model goes to the child; its events reach the channel.
    const std::uint32_t a = generate("tiny.gguf", 1);
    const Json done = last(1);
    EXPECT_EQ(done["type"], "done") << done.dump();
    // No generation in this process's engine means that the child did the work.
    EXPECT_EQ(local_ai_->text_engine.status().local_generations, 0u);
    // Another model runs here while the pool stays ready.
    generate("other.gguf", 2);
    EXPECT_EQ(last(2)["type"], "done");
    // The local engine loads a model just for the file the pool does not serve.
    EXPECT_EQ(local_ai_->text_engine.status().loaded_model, "other.gguf");
    EXPECT_EQ(status()["active"], true);

    // Three at once: the waiting ones hear "queued" (at most once in 5 s,
    // so first let the last broadcast age); a cancel of a pooled id goes to
    // the child.
    std::this_thread::sleep_for(5500ms);
    // Sixteen tokens against four keep the child busy with the first request while the next two
    // are made.
    const std::uint32_t b = generate("tiny.gguf", 3, 16);
    const std::uint32_t c = generate("tiny.gguf", 4, 4);
    const std::uint32_t d = generate("tiny.gguf", 5, 4);
    // Ids are consecutive across pooled generations.
    EXPECT_EQ(b + 1, c);
    ASSERT_TRUE(call(commands::local_ai_cancel_generate, "local_ai_cancel_generate", Json{{"genId", d}}));
    EXPECT_EQ(last(3)["type"], "done");
    EXPECT_EQ(last(4)["type"], "done");
    // A cancelled generation still ends with a final message, and its "finish" tells it apart from
    // one that ran to its end.
    EXPECT_EQ(last(5)["finish"], "cancel");
    bool queued = false;
    // Messages without a "stage" read as an empty string here and do not count.
    for (const auto& m : messages(4)) queued = queued || m.value("stage", "") == "queued";
    EXPECT_TRUE(queued);
    (void)a;

    // The child dies during a generation: "pool-lost", the pool reads
    // inactive, and the model runs here again.
    generate("tiny.gguf", 6, 200);
    ASSERT_TRUE(eventually([&] { return !messages(6).empty(); }));
    const pid_t child = coordinator_pid();
    // This guard matters: kill() with -1 would signal every process the user is allowed to signal.
    ASSERT_GT(child, 0);
    ::kill(child, SIGKILL);
    const Json lost = last(6);
    EXPECT_EQ(lost, Json::parse(R"({"type":"error","message":"pool-lost"})"));
    EXPECT_EQ(status()["active"], false);
    // The same file that went to the child before now loads in the local engine, without a stop
    // command in between.
    generate("tiny.gguf", 7);
    EXPECT_EQ(last(7)["type"], "done");
    EXPECT_EQ(local_ai_->text_engine.status().loaded_model, "tiny.gguf");

    // Stopping a pool whose child is already dead succeeds and leaves no process registered.
    ASSERT_TRUE(call(commands::local_ai_pool_stop, "local_ai_pool_stop", Json::object()));
    EXPECT_TRUE(job_process::lock_job_processes()->empty());
}

TEST_F(PoolCommands, LendingTwiceReplacesTheTokenAndTheWorker) {
    auto addresses = call(commands::local_ai_pool_addresses, "local_ai_pool_addresses", Json::object());
    ASSERT_TRUE(addresses);
    EXPECT_TRUE(std::get<Json>(addresses->value).is_array());

    auto bad = call(commands::local_ai_pool_serve, "local_ai_pool_serve", Json{{"bind", "0.0.0.0:0"}});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(),
              "0.0.0.0:0 is not a private-network address; pools only use addresses on a network you control");

    // Both servings use the same address, so the second can succeed only if the first has given up
    // the port.
    const std::uint16_t port = testing::free_loopback_port();
    const std::string bind = "127.0.0.1:" + std::to_string(port);
    auto first = call(commands::local_ai_pool_serve, "local_ai_pool_serve", Json{{"bind", bind}});
    ASSERT_TRUE(first) << first.error();
    const Json one = std::get<Json>(first->value);
    EXPECT_EQ(one["endpoint"], bind);
    EXPECT_EQ(one["token"].get<std::string>().size(), 64u);
    // Copies the list; the lock is a temporary that ends with this statement, so the commands
    // below can take it again.
    job_process::JobProcessList workers = *job_process::lock_job_processes();
    ASSERT_EQ(workers.size(), 1u);
    const pid_t first_worker = workers[0];

    auto second = call(commands::local_ai_pool_serve, "local_ai_pool_serve", Json{{"bind", bind}});
    ASSERT_TRUE(second) << second.error();
    EXPECT_NE(std::get<Json>(second->value)["token"], one["token"]);
    workers = *job_process::lock_job_processes();
    ASSERT_EQ(workers.size(), 1u);
    EXPECT_NE(workers[0], first_worker);
    // Signal 0 sends nothing and just checks that the process exists. A killed but unreaped child
    // would still be found, so a failure shows that it was reaped too.
    EXPECT_NE(::kill(first_worker, 0), 0);  // killed and reaped

    ASSERT_TRUE(call(commands::local_ai_pool_serve_stop, "local_ai_pool_serve_stop", Json::object()));
    EXPECT_TRUE(job_process::lock_job_processes()->empty());
    // A stop with nothing lent is no error.
    ASSERT_TRUE(call(commands::local_ai_pool_serve_stop, "local_ai_pool_serve_stop", Json::object()));
}

// True when something accepts a connection on 127.0.0.1:`port` right now.
bool accepts(std::uint16_t port) {
    // The descriptor closes on return, so repeated polling leaves no connections open.
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return ::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

TEST_F(PoolCommands, AWorkerThatDiesWhileLentEndsTheLending) {
    std::vector<std::string> warnings;
    std::mutex warnings_mutex;
    // The observer can be called from another thread, hence the mutex. It also borrows two local
    // variables, so the previous observer has to be back before this test returns.
    auto previous = log::set_observer([&](const log::Record& r) {
        std::lock_guard lock(warnings_mutex);
        if (r.level == log::Level::warn) warnings.push_back(r.message);
    });
    const std::uint16_t port = testing::free_loopback_port();
    auto lent = call(commands::local_ai_pool_serve, "local_ai_pool_serve",
                     Json{{"bind", "127.0.0.1:" + std::to_string(port)}});
    ASSERT_TRUE(lent) << lent.error();
    const job_process::JobProcessList workers = *job_process::lock_job_processes();
    ASSERT_EQ(workers.size(), 1u);
    // Proves that the port was open before the kill; otherwise the later refusal would say
    // nothing.
    EXPECT_TRUE(accepts(port));

    ASSERT_EQ(::kill(workers[0], SIGKILL), 0);
    // The proxy stops listening: a coordinator's probe is refused instead of
    // reaching links that lead nowhere.
    EXPECT_TRUE(eventually([&] { return !accepts(port); }));
    log::set_observer(previous);
    const std::string said = "pool lending stopped: the RPC worker (process " + std::to_string(workers[0]) + ") exited";
    bool reported = false;
    // Compares the beginning alone, since more text may follow "exited".
    for (const auto& w : warnings) reported |= w.starts_with(said);
    EXPECT_TRUE(reported);
    {
        // The lending record outlives its worker: the slot stays filled until a stop, and only the
        // running check turns false. The braces release the lock before the stop command runs.
        auto slot = pool_->lending.lock_anyway();
        ASSERT_TRUE(*slot);
        EXPECT_FALSE(local_ai::pool::lending_worker_running(**slot));
    }
    ASSERT_TRUE(call(commands::local_ai_pool_serve_stop, "local_ai_pool_serve_stop", Json::object()));
    EXPECT_TRUE(job_process::lock_job_processes()->empty());
}

TEST_F(PoolCommands, LendingWithoutACacheFolderIsRefused) {
    AppDirs dirs = app_->dirs();
    // Empties the cache path and leaves the other folders of the app as they were.
    dirs.cache.clear();
    app_->set_dirs(dirs);
    auto lent = call(commands::local_ai_pool_serve, "local_ai_pool_serve", Json{{"bind", "127.0.0.1:5000"}});
    ASSERT_FALSE(lent);
    EXPECT_EQ(lent.error(), "no cache directory: the application has no cache folder");
    EXPECT_TRUE(job_process::lock_job_processes()->empty());
    // The address is still judged first.
    auto bad = call(commands::local_ai_pool_serve, "local_ai_pool_serve", Json{{"bind", "8.8.8.8:5000"}});
    ASSERT_FALSE(bad);
    // The message must not mention the cache, although the folder is still absent here.
    EXPECT_EQ(bad.error().find("no cache directory"), std::string::npos) << bad.error();
}

// Files the worker's clients leave in its cache while lending lasts are cut
// back to the limit, oldest first, without a new start.
TEST_F(PoolCommands, TheCacheIsKeptWithinItsLimitWhileLending) {
    local_ai::pool::PoolSettings settings = local_ai::pool::pool_settings();
    // Four files of 100 bytes make 400. Removing f0 leaves 300, still above 250; removing f1
    // leaves 200, so f2 and f3 stay.
    settings.rpc_cache_limit_bytes = 250;
    settings.rpc_cache_check_interval = 20ms;
    // Set before the serving starts, with a 20 ms interval so that the test sees a check soon.
    local_ai::pool::set_pool_settings(settings);
    const std::uint16_t port = testing::free_loopback_port();
    auto lent = call(commands::local_ai_pool_serve, "local_ai_pool_serve",
                     Json{{"bind", "127.0.0.1:" + std::to_string(port)}});
    ASSERT_TRUE(lent) << lent.error();
    const fs::path cache = app_->dirs().cache / "rpc-cache";
    fs::create_directories(cache);
    const auto now = fs::file_time_type::clock::now();
    for (int i = 0; i < 4; ++i) {
        const fs::path file = cache / ("f" + std::to_string(i));
        // The temporary stream closes at the end of the statement, so the write cannot disturb the
        // time set next.
        std::ofstream(file) << std::string(100, 'x');
        // Ages run from 10 hours for f0 down to 7 for f3. A check that falls between two files
        // ends the same way: f0 goes once three files exist, and f1 once f3 joins.
        fs::last_write_time(file, now - std::chrono::hours(10 - i));
    }
    EXPECT_TRUE(eventually([&] { return !fs::exists(cache / "f0") && !fs::exists(cache / "f1"); }));
    EXPECT_TRUE(fs::exists(cache / "f2"));
    EXPECT_TRUE(fs::exists(cache / "f3"));
    ASSERT_TRUE(call(commands::local_ai_pool_serve_stop, "local_ai_pool_serve_stop", Json::object()));
}

TEST(PoolCache, TheLimitIsASettingOf8GbByDefault) {
    // The unit is 10^9 bytes, so "4" gives 4,000,000,000. Zero is a valid limit and does not mean
    // the default. Empty text, letters, a sign, a fraction or a number that is too large all fall
    // back to 8 GB.
    const struct {
        const char* value;  // nullptr: unset
        std::uint64_t limit;
    } cases[] = {
        {nullptr, 8'000'000'000ull}, {"4", 4'000'000'000ull}, {"0", 0},
        {"1000", 1'000'000'000'000ull}, {"", 8'000'000'000ull}, {"x", 8'000'000'000ull},
        {"-1", 8'000'000'000ull}, {"1.5", 8'000'000'000ull}, {"12345678", 8'000'000'000ull},
    };
    for (const auto& c : cases) {
        // The environment belongs to the whole process, so the variable is removed again at the
        // end of the test.
        if (c.value) ::setenv("QUILLMARK_RPC_CACHE_GB", c.value, 1);
        else ::unsetenv("QUILLMARK_RPC_CACHE_GB");
        EXPECT_EQ(local_ai::pool::rpc_cache_limit({}), c.limit) << (c.value ? c.value : "unset");
    }
    local_ai::pool::PoolSettings own;
    // A limit given in the settings is used as it is, in bytes and not in GB.
    own.rpc_cache_limit_bytes = 7;
    EXPECT_EQ(local_ai::pool::rpc_cache_limit(own), 7u);
    ::unsetenv("QUILLMARK_RPC_CACHE_GB");
}

TEST(PoolCache, TrimmedOldestFirst) {
    testing::TempFolder dir;
    // One base time for all files keeps their ages exactly one hour apart, whatever the speed of
    // the loop.
    const auto now = fs::file_time_type::clock::now();
    for (int i = 0; i < 4; ++i) {
        const fs::path file = dir.path() / ("f" + std::to_string(i));
        std::ofstream(file) << std::string(100, 'x');
        fs::last_write_time(file, now - std::chrono::hours(10 - i));
    }
    // Calls the trimming directly, with no lending or timer involved: 400 bytes against 250 again
    // costs the two oldest files.
    local_ai::pool::trim_cache_folder(dir.path(), 250);
    EXPECT_FALSE(fs::exists(dir.path() / "f0"));
    EXPECT_FALSE(fs::exists(dir.path() / "f1"));
    EXPECT_TRUE(fs::exists(dir.path() / "f2"));
    EXPECT_TRUE(fs::exists(dir.path() / "f3"));
    local_ai::pool::trim_cache_folder(dir.path() / "absent", 0);  // nothing to do, no fault
}

}  // namespace
}  // namespace quill
