// Whole pools over network namespaces made here. This process moves into a
// coordinator namespace before any of its threads start; each lender is this
// test executable again inside its own namespace, lending through the real
// command (proxy and RPC worker child) until its standard input closes.
// Every address is one the lab assigns inside its own namespaces: traffic
// never leaves them.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <sstream>

#include "job_process/job_registry.hpp"
#include "local_ai/pool/pool_proxy.hpp"
#include "pool_app.hpp"

namespace quill {
namespace {

namespace fs = std::filesystem;
using json::Json;
using testing::eventually;
using namespace std::chrono_literals;

constexpr const char* k_ip = "/usr/sbin/ip";
constexpr const char* k_lender_bind = "QUILL_POOL_LENDER_BIND";

// What a command printed on standard output, and whether it exited with 0.
std::pair<bool, std::string> run(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (!pipe) return {false, out};
    std::array<char, 4096> chunk{};
    while (std::size_t n = std::fread(chunk.data(), 1, chunk.size(), pipe)) out.append(chunk.data(), n);
    return {::pclose(pipe) == 0, out};
}

// The lender's side: lend on the address it was given, say so on one line,
// and at the end of its input run the exit steps that stop lending.
TEST(DISABLED_PoolLender, LendsUntilItsInputEnds) {
    const char* bind = std::getenv(k_lender_bind);
    ASSERT_NE(bind, nullptr);
    local_ai::pool::PoolSettings settings;
    settings.program = QUILLMARK_EXE;
    local_ai::pool::set_pool_settings(settings);
    testing::TempFolder tmp;
    shell::testing::HeadlessApp app(tmp.path());
    local_ai::pool::PoolState& state = app.manage(std::make_shared<local_ai::pool::PoolState>());
    testing::CommandHarness harness(app);
    auto call = harness.call("local_ai_pool_serve", Json{{"bind", bind}});
    auto lent = commands::local_ai_pool_serve(call);
    ASSERT_TRUE(lent) << lent.error();
    std::printf("\nlending %s\n", std::get<Json>(lent->value).dump().c_str());
    std::fflush(stdout);
    char sink[64];
    while (::read(0, sink, sizeof sink) > 0) {
    }
    local_ai::pool::stop_all_pool_proxies();
    local_ai::pool::shutdown_lending_at_exit(state);
    std::printf("\nstopped\n");
    std::fflush(stdout);
}

// Three namespaces: the coordinator (this process) joined by one veth pair
// to each of two lenders. Lender A also holds an IPv6 address the
// coordinator has no route to.
struct Lab {
    std::string coordinator, a, b;
    UniqueFd home;
    bool ready = false;

    Lab() {
        const std::string id = std::to_string(::getpid());
        coordinator = "qmpool" + id + "c";
        a = "qmpool" + id + "a";
        b = "qmpool" + id + "b";
        const std::string steps[] = {
            "netns add " + coordinator,
            "netns add " + a,
            "netns add " + b,
            "-n " + coordinator + " link set lo up",
            "-n " + a + " link set lo up",
            "-n " + b + " link set lo up",
            "link add va netns " + coordinator + " type veth peer name vc netns " + a,
            "link add vb netns " + coordinator + " type veth peer name vc netns " + b,
            "-n " + coordinator + " addr add 169.254.10.1/24 dev va",
            "-n " + coordinator + " addr add 169.254.11.1/24 dev vb",
            "-n " + a + " addr add 169.254.10.2/24 dev vc",
            "-n " + a + " addr add fd00:77::2/64 dev vc nodad",
            "-n " + b + " addr add 169.254.11.2/24 dev vc",
            "-n " + coordinator + " link set va up",
            "-n " + coordinator + " link set vb up",
            "-n " + a + " link set vc up",
            "-n " + b + " link set vc up",
        };
        for (const auto& step : steps) {
            auto [ok, out] = run(std::string(k_ip) + " " + step);
            if (!ok) {
                ADD_FAILURE() << "ip " << step << ": " << out;
                return;
            }
        }
        home = UniqueFd(::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC));
        UniqueFd target(::open(("/run/netns/" + coordinator).c_str(), O_RDONLY | O_CLOEXEC));
        ready = home && target && ::setns(target.get(), CLONE_NEWNET) == 0;
    }
    ~Lab() {
        if (home) (void)::setns(home.get(), CLONE_NEWNET);
        for (const auto& ns : {a, b, coordinator}) {
            kill_all_in(ns);
            (void)run(std::string(k_ip) + " netns del " + ns);
        }
    }
    // Every process of a lender namespace was started by this test: the
    // lender and its worker child.
    static void signal_all_in(const std::string& ns, int signal) {
        std::istringstream pids(run(std::string(k_ip) + " netns pids " + ns).second);
        for (pid_t pid; pids >> pid;)
            if (pid != ::getpid()) ::kill(pid, signal);
    }
    static void kill_all_in(const std::string& ns) { signal_all_in(ns, SIGKILL); }
    // Established TCP links from a namespace to `peer` ("address:port").
    static std::size_t links_to(const std::string& ns, const std::string& peer) {
        const std::string out =
            run(std::string(k_ip) + " netns exec " + ns + " ss -tnH state established dst " + peer).second;
        return static_cast<std::size_t>(std::count(out.begin(), out.end(), '\n'));
    }
    // The TCP listeners of a namespace, "address:port" each.
    static std::vector<std::string> listeners(const std::string& ns) {
        std::istringstream lines(run(std::string(k_ip) + " netns exec " + ns + " ss -ltnH").second);
        std::vector<std::string> found;
        for (std::string state, recv, send, local; lines >> state >> recv >> send >> local;) {
            found.push_back(local);
            std::string rest;
            std::getline(lines, rest);
        }
        return found;
    }
};

// This executable lending inside a namespace.
struct Lender {
    std::string endpoint;
    std::string token;
    std::unique_ptr<testing::PoolProcess> process;

    Lender(const std::string& ns, const std::string& bind) : endpoint(bind) {
        const fs::path self = fs::read_symlink("/proc/self/exe");
        process = std::make_unique<testing::PoolProcess>(
            testing::Program{k_ip},
            std::vector<std::string>{"netns", "exec", ns, self.string(), "--gtest_also_run_disabled_tests",
                                     "--gtest_filter=DISABLED_PoolLender.*"},
            std::vector<std::string>{std::string(k_lender_bind) + "=" + bind});
        while (auto line = process->read_line()) {
            if (line->rfind("lending ", 0) == 0) {
                const Json info = Json::parse(line->substr(8));
                EXPECT_EQ(info["endpoint"], bind);
                token = info["token"].get<std::string>();
                return;
            }
        }
        ADD_FAILURE() << "the lender did not start: " << process->err_so_far();
    }
    // Ends its input and waits for its exit steps to finish.
    bool stop() {
        process->close_input();
        while (auto line = process->read_line())
            if (*line == "stopped") return process->wait() == 0;
        return false;
    }
};

// A lender held still (every process of its namespace stopped) for the
// life of this value: its kernel still accepts links and takes in their
// bytes, but nothing answers, as with a lender that hangs.
struct Held {
    std::string ns;
    explicit Held(std::string lender) : ns(std::move(lender)) { Lab::signal_all_in(ns, SIGSTOP); }
    ~Held() { Lab::signal_all_in(ns, SIGCONT); }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
};

class PoolNetns : public testing::PoolAppTest {
protected:
    static void SetUpTestSuite() {
        if (::geteuid() != 0 || !fs::exists(k_ip)) return;
        write_model();
        // Before any thread of this process starts, so all of them and every
        // child live in the coordinator's namespace.
        lab_ = new Lab();
    }
    static void TearDownTestSuite() {
        delete lab_;
        lab_ = nullptr;
        drop_model();
    }
    void SetUp() override {
        if (!lab_) GTEST_SKIP() << "network namespaces need root and iproute2";
        ASSERT_TRUE(lab_->ready);
        open_app({"tiny.gguf"});
    }
    void TearDown() override {
        if (lab_) close_app();
    }
    using PoolAppTest::start;
    commands::CommandResult start(const std::vector<const Lender*>& lenders) {
        Json workers = Json::array();
        Json tokens = Json::object();
        for (const Lender* l : lenders) {
            workers.push_back(l->endpoint);
            tokens[l->endpoint] = l->token;
        }
        return start(Json{{"modelFile", "tiny.gguf"}, {"workers", workers}, {"tokens", tokens}, {"nCtx", 256},
                          {"includeLocal", false}});
    }
    std::uint32_t generate(std::uint32_t channel, std::uint32_t max_tokens) {
        return PoolAppTest::generate("tiny.gguf", channel, max_tokens);
    }
    bool heard_queued(std::uint32_t channel) {
        for (const auto& m : messages(channel))
            if (m["type"] == "progress" && m["stage"] == "queued") return true;
        return false;
    }
    std::size_t tokens(std::uint32_t channel) {
        std::size_t n = 0;
        for (const auto& m : messages(channel)) n += m["type"] == "token";
        return n;
    }
    void cancel(std::uint32_t id) {
        ASSERT_TRUE(call(commands::local_ai_cancel_generate, "local_ai_cancel_generate", Json{{"genId", id}}));
    }

    static inline Lab* lab_ = nullptr;
};

TEST_F(PoolNetns, OneLenderServesTheGreedyTextOfThisComputerAndLeavesNothingListening) {
    Lender lender(lab_->a, "169.254.10.2:7000");
    ASSERT_FALSE(lender.token.empty());
    // The lender's worker listens on loopback only; the proxy on the bind.
    const auto lent = Lab::listeners(lab_->a);
    ASSERT_EQ(lent.size(), 2u) << ::testing::PrintToString(lent);
    for (const auto& l : lent) EXPECT_TRUE(l == lender.endpoint || l.rfind("127.0.0.1:", 0) == 0) << l;

    auto started = start({&lender});
    ASSERT_TRUE(started) << started.error();
    const Json s = std::get<Json>(started->value);
    EXPECT_EQ(s["workers"], Json::array({lender.endpoint}));
    ASSERT_EQ(s["devices"].size(), 1u) << s.dump();
    // Named as entered.
    EXPECT_EQ(s["devices"][0].get<std::string>().rfind(lender.endpoint + ": ", 0), 0u) << s.dump();

    generate(1, 12);
    EXPECT_EQ(last(1)["type"], "done") << last(1).dump();
    EXPECT_EQ(local_ai_->text_engine.status().local_generations, 0u);
    const std::string pooled = text(1);
    ASSERT_FALSE(pooled.empty());

    ASSERT_TRUE(call(commands::local_ai_pool_stop, "local_ai_pool_stop", Json::object()));
    EXPECT_TRUE(Lab::listeners(lab_->coordinator).empty()) << ::testing::PrintToString(Lab::listeners(lab_->coordinator));
    generate(2, 12);
    EXPECT_EQ(last(2)["type"], "done");
    EXPECT_EQ(text(2), pooled);

    ASSERT_TRUE(lender.stop());
    EXPECT_TRUE(Lab::listeners(lab_->a).empty()) << ::testing::PrintToString(Lab::listeners(lab_->a));
}

TEST_F(PoolNetns, TwoLendersPoolAndEachFailureNamesTheWorker) {
    Lender a(lab_->a, "169.254.10.2:7000");
    Lender b(lab_->b, "169.254.11.2:7000");
    ASSERT_FALSE(a.token.empty());
    ASSERT_FALSE(b.token.empty());

    auto started = start({&a, &b});
    ASSERT_TRUE(started) << started.error();
    const Json s = std::get<Json>(started->value);
    ASSERT_EQ(s["devices"].size(), 2u) << s.dump();
    EXPECT_EQ(s["devices"][0].get<std::string>().rfind(a.endpoint + ": ", 0), 0u) << s.dump();
    EXPECT_EQ(s["devices"][1].get<std::string>().rfind(b.endpoint + ": ", 0), 0u) << s.dump();
    generate(1, 8);
    EXPECT_EQ(last(1)["type"], "done") << last(1).dump();
    ASSERT_TRUE(call(commands::local_ai_pool_stop, "local_ai_pool_stop", Json::object()));

    const std::string wrong(64, '0');
    struct Case {
        Json request;
        std::string error;
    };
    const Case cases[] = {
        {Json{{"modelFile", "tiny.gguf"}, {"workers", {a.endpoint}}, {"tokens", {{a.endpoint, wrong}}}},
         a.endpoint + ": Remote RPC server crashed or returned malformed response"},
        {Json{{"modelFile", "tiny.gguf"}, {"workers", {"169.254.11.2:7001"}}, {"tokens", {{"169.254.11.2:7001", b.token}}}},
         "cannot reach the worker at 169.254.11.2:7001: Connection refused"},
        {Json{{"modelFile", "tiny.gguf"}, {"workers", {"[fd00:77::2]:7000"}}, {"tokens", {{"[fd00:77::2]:7000", a.token}}}},
         "cannot reach the worker at [fd00:77::2]:7000: Network is unreachable"},
    };
    for (const auto& c : cases) {
        auto r = start(c.request);
        ASSERT_FALSE(r) << c.request.dump();
        EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
        EXPECT_EQ(r.error().find("127.0.0.1"), std::string::npos) << r.error();
    }
    // A stopped lender: its worker and proxy are gone.
    ASSERT_TRUE(b.stop());
    auto stopped = start({&b});
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error(), "cannot reach the worker at " + b.endpoint + ": Connection refused");
    EXPECT_TRUE(job_process::lock_job_processes()->empty());
}

TEST_F(PoolNetns, LenderLostMidGenerationEndsItAsPoolLost) {
    Lender lender(lab_->a, "169.254.10.2:7000");
    ASSERT_FALSE(lender.token.empty());
    auto started = start({&lender});
    ASSERT_TRUE(started) << started.error();

    generate(1, 200);
    ASSERT_TRUE(eventually([&] { return !messages(1).empty(); }));
    Lab::kill_all_in(lab_->a);
    EXPECT_EQ(last(1), Json::parse(R"({"type":"error","message":"pool-lost"})"));
    EXPECT_EQ(status()["active"], false);
    generate(2, 4);
    EXPECT_EQ(last(2)["type"], "done");
    ASSERT_TRUE(call(commands::local_ai_pool_stop, "local_ai_pool_stop", Json::object()));
    EXPECT_TRUE(job_process::lock_job_processes()->empty());
    EXPECT_TRUE(Lab::listeners(lab_->coordinator).empty());
}

TEST_F(PoolNetns, ThreeAtOnceHearQueuedAndCancelsReachTheServedAndTheWaiting) {
    Lender lender(lab_->a, "169.254.10.2:7000");
    ASSERT_FALSE(lender.token.empty());
    auto started = start({&lender});
    ASSERT_TRUE(started) << started.error();

    // While the lender is held the first generation cannot decode, so all
    // three are routed before the child's first event, which tells the
    // other two they wait.
    std::uint32_t served = 0, next = 0, waiting = 0;
    {
        Held held(lab_->a);
        served = generate(1, 200);
        next = generate(2, 4);
        waiting = generate(3, 4);
    }
    ASSERT_TRUE(eventually([&] { return heard_queued(2) && heard_queued(3); }));
    EXPECT_FALSE(heard_queued(1));
    // One cancel for the generation still waiting in the child, one for the
    // generation it serves; the one between them runs in full.
    cancel(waiting);
    cancel(served);
    const Json cut = last(1);
    EXPECT_EQ(cut["type"], "done") << cut.dump();
    EXPECT_EQ(cut["finish"], "cancel") << cut.dump();
    EXPECT_LT(cut["completionTokens"].get<std::uint32_t>(), 200u) << cut.dump();
    const Json full = last(2);
    EXPECT_EQ(full["type"], "done") << full.dump();
    EXPECT_NE(full["finish"], "cancel") << full.dump();
    const Json skipped = last(3);
    EXPECT_EQ(skipped["type"], "done") << skipped.dump();
    EXPECT_EQ(skipped["finish"], "cancel") << skipped.dump();
    EXPECT_EQ(tokens(3), 0u);
    // Ids run on from one generation to the next, pooled or not.
    EXPECT_EQ(served + 1, next);
    EXPECT_EQ(next + 1, waiting);

    // The cut generation left nothing behind in the child: the next one's
    // greedy text is this computer's.
    const std::string pooled = text(2);
    ASSERT_FALSE(pooled.empty());
    EXPECT_EQ(local_ai_->text_engine.status().loaded_model, std::nullopt);
    ASSERT_TRUE(call(commands::local_ai_pool_stop, "local_ai_pool_stop", Json::object()));
    generate(4, 4);
    EXPECT_EQ(last(4)["type"], "done");
    EXPECT_TRUE(eventually([&] { return local_ai_->text_engine.status().loaded_model == "tiny.gguf"; }));
    EXPECT_EQ(text(4), pooled);
    ASSERT_TRUE(lender.stop());
}

TEST_F(PoolNetns, StopDuringStartCancelsTheLoadAndLeavesTheLenderUsable) {
    Lender lender(lab_->a, "169.254.10.2:7000");
    ASSERT_FALSE(lender.token.empty());
    std::future<commands::CommandResult> starting;
    {
        // The lender hangs: the coordinator child's load waits on it with
        // its link to the lender open.
        Held held(lab_->a);
        starting = std::async(std::launch::async, [&] { return start({&lender}); });
        ASSERT_TRUE(eventually([&] { return Lab::links_to(lab_->coordinator, lender.endpoint) > 0; }));
        ASSERT_EQ(job_process::lock_job_processes()->size(), 1u);
        ASSERT_TRUE(call(commands::local_ai_pool_stop, "local_ai_pool_stop", Json::object()));
        const auto cancelled = starting.get();
        ASSERT_FALSE(cancelled);
        EXPECT_EQ(cancelled.error(), "the pool start was cancelled");
        // The child was killed and reaped, its links closed.
        EXPECT_TRUE(job_process::lock_job_processes()->empty());
        EXPECT_TRUE(Lab::listeners(lab_->coordinator).empty())
            << ::testing::PrintToString(Lab::listeners(lab_->coordinator));
        EXPECT_TRUE(eventually([&] { return Lab::links_to(lab_->coordinator, lender.endpoint) == 0; }));
        EXPECT_EQ(status()["active"], false);
    }

    // Once it answers again the lender serves a new start as before.
    auto again = start({&lender});
    ASSERT_TRUE(again) << again.error();
    generate(1, 4);
    EXPECT_EQ(last(1)["type"], "done") << last(1).dump();
    EXPECT_FALSE(text(1).empty());
    EXPECT_EQ(local_ai_->text_engine.status().loaded_model, std::nullopt);  // served by the pool
    ASSERT_TRUE(call(commands::local_ai_pool_stop, "local_ai_pool_stop", Json::object()));
    EXPECT_TRUE(job_process::lock_job_processes()->empty());
    ASSERT_TRUE(lender.stop());
    EXPECT_TRUE(Lab::listeners(lab_->a).empty()) << ::testing::PrintToString(Lab::listeners(lab_->a));
}

}  // namespace
}  // namespace quill
