// The pool across two network namespaces made here, joined by a veth pair
// on link-local addresses that this program assigns (traffic never leaves
// them): a coordinator namespace (this process) and a lender namespace.
//
//   ours:     the pool commands' path: the coordinator child's own link
//             (the token written first), veth, lending proxy (token
//             checked, the link handed to the RPC worker child), with the
//             coordinator child and its reader thread; the pool is started
//             with llama-bench's context (640 tokens), which its
//             generations then use.
//   baseline: the pinned tree's rpc-server on the lender's veth address and
//             llama-bench --rpc against it, 4 server threads on both sides.
//
// Figures: tokens/s for a 512-token prompt and a 128-token answer on the
// random-weight 220 M Q8_0 model, and the round trip of a 64-byte request
// on a pool link (opened as the coordinator child opens its links, admitted
// and handed over by a lending proxy to an echo that takes its links as the
// worker does) against direct TCP over the same veth. Rounds alternate the
// sides, each keeping its best figure. Needs root.
//
//   pool_bench [--rounds N] [--reps N] [model folder]   (3 rounds of 2 runs:
//       fewer keep a busy machine's run short)
//   pool_bench --lend <ip> <cache folder>   (the lender's side, started by
//       the bench itself inside the lender namespace)
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "report.hpp"
#include "core/log.hpp"
#include "local_ai/pool/coordinator.hpp"
#include "local_ai/pool/lending.hpp"
#include "local_ai/pool/link_handoff.hpp"
#include "local_ai/pool/pool_address.hpp"
#include "local_ai/pool/pool_settings.hpp"
#include "local_ai/pool/pool_state.hpp"
#include "local_ai/pool/worker_links.hpp"
#include "local_ai/text_engine_service.hpp"

namespace {

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;

constexpr const char* k_ip = "/usr/sbin/ip";
constexpr const char* k_coordinator_ip = "169.254.20.1";
constexpr const char* k_lender_ip = "169.254.20.2";
constexpr int k_baseline_port = 50052;
constexpr int k_round_trips = 2000;

using quill::bench::Figures;

bool sh(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// A listener of the system's choice of port on `ip`.
int listen_on(const char* ip, std::uint16_t& port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, ip, &a.sin_addr);
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        ::close(fd);
        return -1;
    }
    port = ntohs(a.sin_port);
    return fd;
}

int dial(const char* ip, std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, ip, &a.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// Sends back whatever each link sends, for as long as the process lives.
void echo_forever(int listener) {
    std::thread([listener] {
        for (;;) {
            const int link = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (link < 0) return;
            const int one = 1;
            ::setsockopt(link, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            std::thread([link] {
                char buf[4096];
                for (ssize_t n; (n = ::read(link, buf, sizeof buf)) > 0;)
                    if (::write(link, buf, static_cast<std::size_t>(n)) != n) break;
                ::close(link);
            }).detach();
        }
    }).detach();
}

// Echoes every link handed over on `channel`, one thread each, for as long
// as the process lives.
void echo_handed_links(quill::UniqueFd channel) {
    std::thread([channel = std::move(channel)] {
        for (;;) {
            auto link = quill::local_ai::pool::receive_link(channel.get());
            if (!link || !*link) return;
            std::thread([link = std::move(**link)] {
                char buf[4096];
                for (ssize_t n; (n = ::read(link.get(), buf, sizeof buf)) > 0;)
                    if (::write(link.get(), buf, static_cast<std::size_t>(n)) != n) break;
                ::shutdown(link.get(), SHUT_RDWR);  // for the proxy's copy too, as the worker does
            }).detach();
        }
    }).detach();
}

// The lender's side: the RPC worker behind a lending proxy, an echo behind a
// second lending proxy with the same token, and an echo server straight on
// the veth address. One line of JSON says where; the lending ends when
// standard input does.
int lend(const char* ip, const fs::path& cache) {
    using namespace quill::local_ai::pool;
    auto token = random_pool_token();
    auto worker = pick_worker_port();
    auto rpc_channel = make_handoff_channel();
    auto echo_channel = make_handoff_channel();
    if (!token || !worker || !rpc_channel || !echo_channel) return 1;
    auto child = start_rpc_worker(to_text(*worker), cache, std::move(rpc_channel->worker_end));
    if (!child) {
        std::fprintf(stderr, "pool_bench: %s\n", child.error().c_str());
        return 1;
    }
    const SocketAddress any = *parse_socket_address(std::string(ip) + ":0");
    auto rpc_proxy = start_lending_proxy(
        any, AdmitHandler{*token, std::make_shared<const quill::UniqueFd>(std::move(rpc_channel->proxy_end))});
    auto echo_proxy = start_lending_proxy(
        any, AdmitHandler{*token, std::make_shared<const quill::UniqueFd>(std::move(echo_channel->proxy_end))});
    std::uint16_t direct_port = 0;
    const int direct = listen_on(ip, direct_port);
    if (!rpc_proxy || !echo_proxy || direct < 0) return 1;
    echo_handed_links(std::move(echo_channel->worker_end));
    echo_forever(direct);
    nlohmann::json where = {{"token", token_text(*token)},
                            {"rpc", (*rpc_proxy)->local_address().port},
                            {"echo", (*echo_proxy)->local_address().port},
                            {"direct", direct_port}};
    std::printf("%s\n", where.dump().c_str());
    std::fflush(stdout);
    char sink[64];
    while (::read(0, sink, sizeof sink) > 0) {
    }
    Lending lending{std::move(*rpc_proxy), std::move(child->process), std::move(child->watch), nullptr};
    shutdown_pool(lending);
    return 0;
}

// The two namespaces; this process moves into the coordinator's.
struct Lab {
    std::string coordinator = "qmbench" + std::to_string(::getpid()) + "c";
    std::string lender = "qmbench" + std::to_string(::getpid()) + "l";
    bool ready = false;

    Lab() {
        const std::string steps[] = {
            "netns add " + coordinator,
            "netns add " + lender,
            "-n " + coordinator + " link set lo up",
            "-n " + lender + " link set lo up",
            "link add vbc netns " + coordinator + " type veth peer name vbl netns " + lender,
            "-n " + coordinator + " addr add " + k_coordinator_ip + "/24 dev vbc",
            "-n " + lender + " addr add " + k_lender_ip + "/24 dev vbl",
            "-n " + coordinator + " link set vbc up",
            "-n " + lender + " link set vbl up",
        };
        for (const auto& step : steps)
            if (!sh(std::string(k_ip) + " " + step)) {
                std::fprintf(stderr, "pool_bench: ip %s failed\n", step.c_str());
                return;
            }
        const int target = ::open(("/run/netns/" + coordinator).c_str(), O_RDONLY | O_CLOEXEC);
        ready = target >= 0 && ::setns(target, CLONE_NEWNET) == 0;
        if (target >= 0) ::close(target);
    }
    ~Lab() {
        for (const auto& ns : {lender, coordinator}) {
            // Whatever still runs inside ends with its namespace; this
            // process lives in the coordinator's and ends on its own.
            (void)sh(std::string(k_ip) + " netns pids " + ns + " | grep -vx " + std::to_string(::getpid()) +
                     " | xargs -r kill -9");
            (void)sh(std::string(k_ip) + " netns del " + ns);
        }
    }
};

// A program started inside the lender namespace, its input and output piped.
struct InLender {
    pid_t pid = -1;
    int in = -1, out = -1;

    InLender(const std::string& ns, const std::vector<std::string>& argv) {
        int to[2], from[2];
        if (::pipe2(to, O_CLOEXEC) != 0 || ::pipe2(from, O_CLOEXEC) != 0) return;
        pid = ::fork();
        if (pid == 0) {
            ::dup2(to[0], 0);
            ::dup2(from[1], 1);
            const int devnull = ::open("/dev/null", O_WRONLY);
            if (devnull >= 0) ::dup2(devnull, 2);
            std::vector<std::string> all = {k_ip, "netns", "exec", ns};
            all.insert(all.end(), argv.begin(), argv.end());
            std::vector<char*> args;
            for (auto& a : all) args.push_back(a.data());
            args.push_back(nullptr);
            ::execv(k_ip, args.data());
            ::_exit(127);
        }
        ::close(to[0]);
        ::close(from[1]);
        in = to[1];
        out = from[0];
    }
    std::string read_line() {
        std::string line;
        char c;
        while (::read(out, &c, 1) == 1 && c != '\n') line += c;
        return line;
    }
    ~InLender() {
        if (pid <= 0) return;
        ::close(in);
        // The lender ends its lending at the end of its input; a server
        // that never reads it is ended.
        for (int i = 0; i < 100; ++i) {
            if (::waitpid(pid, nullptr, WNOHANG) == pid) {
                ::close(out);
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        ::close(out);
    }
};

// One generation through the pool's route, timed by its events.
struct Timed {
    clock_type::time_point sent, first, last;
    std::uint32_t prompt_tokens = 0, completion_tokens = 0;
    std::string error;
};

Timed generate(quill::local_ai::GenerationRoute& route, std::uint32_t id, const fs::path& model,
               const std::string& prompt, std::uint32_t max_tokens) {
    quill::local_ai::TextGeneration g;
    g.model_name = model.filename().string();
    g.model_path = model;
    g.request.model_file = g.model_name;
    g.request.prompt = prompt;
    g.request.max_tokens = max_tokens;
    g.request.temperature = 0.0f;
    std::mutex m;
    std::condition_variable cv;
    bool ended = false;
    Timed t;
    t.sent = clock_type::now();
    const quill::local_ai::GenEventSink sink = [&](const quill::local_ai::GenEvent& e) {
        const auto now = clock_type::now();
        std::lock_guard lock(m);
        if (std::holds_alternative<quill::local_ai::GenEvent::Token>(e.value)) {
            // Only noted: waking the waiting thread for each token would be
            // this harness's load, not the pool's.
            if (t.first == clock_type::time_point{}) t.first = now;
            t.last = now;
            return;
        } else if (auto* done = std::get_if<quill::local_ai::GenEvent::Done>(&e.value)) {
            t.prompt_tokens = done->prompt_tokens;
            t.completion_tokens = done->completion_tokens;
            ended = true;
        } else if (auto* error = std::get_if<quill::local_ai::GenEvent::Error>(&e.value)) {
            t.error = error->message;
            ended = true;
        } else {
            return;
        }
        cv.notify_all();
    };
    if (!route.take(id, g, sink)) {
        t.error = "the pool did not take the generation";
        return t;
    }
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return ended; });
    return t;
}

double seconds(clock_type::duration d) { return std::chrono::duration<double>(d).count(); }

// The best of `reps` each of a 512-token prompt and a 128-token answer.
Figures pool_figures(quill::local_ai::GenerationRoute& route, std::uint32_t& id, const fs::path& model, int reps) {
    std::string pp_prompt = "the";
    for (int i = 1; i < 512; ++i) pp_prompt += " the";
    Figures f;
    for (int i = 0; i < reps; ++i) {
        const Timed pp = generate(route, ++id, model, pp_prompt, 1);
        const Timed tg = generate(route, ++id, model, "the", 128);
        if (!pp.error.empty() || !tg.error.empty()) {
            std::fprintf(stderr, "pool_bench: %s%s\n", pp.error.c_str(), tg.error.c_str());
            std::exit(1);
        }
        // The prompt ends with the first token; the answer's own tokens
        // follow it.
        f.pp = std::max(f.pp, pp.prompt_tokens / seconds(pp.first - pp.sent));
        if (tg.completion_tokens > 1)
            f.tg = std::max(f.tg, (tg.completion_tokens - 1) / seconds(tg.last - tg.first));
    }
    return f;
}

Figures llama_bench_rpc(const fs::path& model, int reps) {
    const std::string endpoint = std::string(k_lender_ip) + ":" + std::to_string(k_baseline_port);
    const std::vector<std::string> argv = {QUILL_LLAMA_BENCH, "-m", model.string(), "--rpc", endpoint, "-p", "512",
                                           "-n", "128", "-t", "4", "-r", std::to_string(reps), "-o", "json"};
    quill::bench::print_baseline_command_once(argv);
    return quill::bench::llama_bench_figures(argv);
}

// Median microseconds of a 64-byte request and its echo on one link.
double round_trip_us(int fd) {
    char out[64] = {}, in[64];
    std::vector<double> us;
    for (int i = 0; i < k_round_trips; ++i) {
        const auto start = clock_type::now();
        if (::write(fd, out, sizeof out) != static_cast<ssize_t>(sizeof out)) return 0;
        std::size_t got = 0;
        while (got < sizeof in) {
            const ssize_t n = ::read(fd, in + got, sizeof in - got);
            if (n <= 0) return 0;
            got += static_cast<std::size_t>(n);
        }
        us.push_back(std::chrono::duration<double, std::micro>(clock_type::now() - start).count());
    }
    std::sort(us.begin(), us.end());
    return us[us.size() / 2];
}

void print(const std::string& name, double value, const char* unit) {
    std::printf("%s: %.1f %s\n", name.c_str(), value, unit);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    quill::log::set_level(quill::log::Level::warn);
    ::signal(SIGPIPE, SIG_IGN);
    quill::local_ai::pool::PoolSettings settings;
    settings.program = QUILLMARK_EXE;
    quill::local_ai::pool::set_pool_settings(settings);
    if (argc == 4 && std::string_view(argv[1]) == "--lend") return lend(argv[2], argv[3]);
    if (::geteuid() != 0) {
        std::fprintf(stderr, "pool_bench: needs root (it makes network namespaces)\n");
        return 1;
    }
    int rounds = 3, reps = 2;
    fs::path dir = fs::temp_directory_path() / "quill-generation-bench";
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if ((arg == "--rounds" || arg == "--reps") && i + 1 < argc)
            (arg == "--rounds" ? rounds : reps) = std::max(1, std::atoi(argv[++i]));
        else
            dir = argv[i];
    }
    fs::create_directories(dir);
    const fs::path model =
        quill::bench::make_bench_model(dir, "bench-220m-q8_0.gguf", quill::fixtures::WeightType::q8_0);
    const fs::path cache = fs::temp_directory_path() / ("quill-pool-bench-cache-" + std::to_string(::getpid()));

    Lab lab;  // before any thread: every later thread and child lives in it
    if (!lab.ready) return 1;
    int code = 0;
    {
        const std::string self = fs::read_symlink("/proc/self/exe").string();
        InLender ours(lab.lender, {self, "--lend", k_lender_ip, cache.string()});
        const auto where = nlohmann::json::parse(ours.read_line(), nullptr, false);
        const std::vector<std::string> rpc_server = {QUILL_RPC_SERVER, "-H", k_lender_ip, "-p",
                                                     std::to_string(k_baseline_port), "-t", "4"};
        quill::bench::print_baseline_command(rpc_server);
        InLender baseline(lab.lender, rpc_server);
        if (!where.is_object()) {
            std::fprintf(stderr, "pool_bench: the lender did not start\n");
            return 1;
        }
        const std::string worker = std::string(k_lender_ip) + ":" + std::to_string(where["rpc"].get<int>());
        const std::string token = where["token"];

        auto state = std::make_shared<quill::local_ai::pool::PoolState>();
        quill::local_ai::pool::PoolStartRequest request;
        request.model_file = model.filename().string();
        request.workers = {worker};
        request.include_local = false;
        request.n_ctx = 640;  // llama-bench's context: 512 prompt and 128 answer tokens
        request.tokens = {{worker, token}};
        auto started = quill::local_ai::pool::start_pool_blocking(*state, dir, request);
        if (!started) {
            std::fprintf(stderr, "pool_bench: %s\n", started.error().c_str());
            return 1;
        }
        auto route = quill::local_ai::pool::pool_generation_route(state);
        std::printf("pool model q8_0 size: %.1f MB\n", fs::file_size(model) / 1e6);
        std::printf("pool devices: %s\n", started->devices.empty() ? "" : started->devices[0].c_str());
        print("pool load through the lending proxy", static_cast<double>(started->load_ms.value_or(0)), "ms");

        std::printf("pool load average at start: %.2f\n", quill::bench::load_average());
        std::uint32_t id = 0;
        Figures base, our;
        for (int round = 0; round < rounds; ++round) {
            const Figures b = llama_bench_rpc(model, reps);
            const Figures o = pool_figures(*route, id, model, reps);
            base = {std::max(base.pp, b.pp), std::max(base.tg, b.tg)};
            our = {std::max(our.pp, o.pp), std::max(our.tg, o.tg)};
        }
        print("pool t4 pp512 llama-bench --rpc", base.pp, "tokens/s");
        print("pool t4 pp512 pool", our.pp, "tokens/s");
        quill::bench::print_rate_ratio("pool t4 pp512", our.pp, base.pp, "tokens/s");
        print("pool t4 tg128 llama-bench --rpc", base.tg, "tokens/s");
        print("pool t4 tg128 pool", our.tg, "tokens/s");
        quill::bench::print_rate_ratio("pool t4 tg128", our.tg, base.tg, "tokens/s");
        if (base.pp <= 0 || our.pp <= 0) code = 1;

        // A pool link (the token written first, then handed over by the
        // echo's lending proxy) against a direct link over the same veth.
        const std::string echo = std::string(k_lender_ip) + ":" + std::to_string(where["echo"].get<int>());
        quill::local_ai::pool::set_worker_tokens({{echo, *quill::local_ai::pool::parse_pool_token(token)}});
        double linked = 0, direct = 0;
        for (int round = 0; round < rounds; ++round) {
            auto a = quill::local_ai::pool::open_worker_link(echo);
            const int b = dial(k_lender_ip, static_cast<std::uint16_t>(where["direct"].get<int>()));
            const double p = a ? round_trip_us(a->get()) : 0, d = b >= 0 ? round_trip_us(b) : 0;
            if (b >= 0) ::close(b);
            linked = round == 0 ? p : std::min(linked, p);
            direct = round == 0 ? d : std::min(direct, d);
        }
        std::printf("pool round trip of 64 bytes on a pool link: %.1f us\n", linked);
        std::printf("pool round trip of 64 bytes direct tcp: %.1f us\n", direct);
        quill::bench::print_time_ratio("pool round trip of 64 bytes, pool link vs direct tcp", linked, direct, "us");
        if (linked <= 0 || direct <= 0) code = 1;
        std::printf("pool load average at end: %.2f\n", quill::bench::load_average());
        quill::local_ai::pool::stop_pool(*state);
    }
    std::error_code ec;
    fs::remove_all(cache, ec);
    return code;
}
