#include "local_ai/pool/lending.hpp"

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "core/log.hpp"
#include "job_process/job_registry.hpp"
#include "local_ai/pool/pool_settings.hpp"
#include "local_ai/pool/pool_state.hpp"

namespace quill::pool {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view k_log = "quill_mark_lib::local_ai::pool";
constexpr auto k_token_deadline = std::chrono::milliseconds(3000);

// The worker's first answer: true for its start-up line, false when its
// output ended first. Later answers are not kept.
struct FirstAnswer {
    std::mutex mutex;
    std::condition_variable cv;
    std::optional<bool> value;
    void set(bool v) {
        std::lock_guard lock(mutex);
        if (!value) value = v;
        cv.notify_all();
    }
};

// Reads the worker's output for the worker's whole life, so it never
// blocks on a full pipe.
void read_worker_output(UniqueFd out, const std::shared_ptr<FirstAnswer>& answer) {
    std::string pending;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(out.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        pending.append(buffer, static_cast<std::size_t>(n));
        for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n')) {
            if (std::string_view(pending).substr(0, nl).find("\"listening\"") != std::string_view::npos)
                answer->set(true);
            pending.erase(0, nl + 1);
        }
        if (pending.size() > 65536) pending.clear();
    }
    answer->set(false);
}

void kill_and_reap(ChildProcess& child) {
    ::kill(child.pid(), SIGKILL);
    (void)wait_job_process(child);
}

}  // namespace

Result<SocketAddress> pick_worker_port() {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (!fd || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0)
        return fail(std::string("no free local port for the worker: ") + std::strerror(errno));
    return SocketAddress{{net::Ipv4{127, 0, 0, 1}}, ntohs(a.sin_port)};
}

Result<ChildProcess> start_rpc_worker(const std::string& worker, const fs::path& cache_dir) {
    const PoolSettings settings = pool_settings();
    auto program = child_program(settings);
    if (!program) return fail(std::move(program.error()));
    SpawnOptions options;
    options.program = *program;
    options.args = {"--quillmark-rpc-worker", worker, cache_dir.string()};
    options.stdin_mode = Stdio::pipe;
    options.stdout_mode = Stdio::pipe;
    options.stderr_mode = Stdio::inherit;
    auto child = spawn_process(options);
    if (!child) return fail("could not start the RPC worker: " + child.error().message());
    register_job_process(child->pid());
    if (!child->stdout_pipe()) {
        kill_and_reap(*child);
        return fail("worker has no stdout");
    }
    auto answer = std::make_shared<FirstAnswer>();
    std::thread(read_worker_output, std::move(child->stdout_pipe()), answer).detach();
    bool started = false;
    {
        std::unique_lock lock(answer->mutex);
        answer->cv.wait_for(lock, settings.worker_start_limit, [&] { return answer->value.has_value(); });
        started = answer->value.value_or(false);
    }
    if (!started) {
        kill_and_reap(*child);
        return fail("the RPC worker did not start (see the app log); this build may lack the RPC backend");
    }
    return std::move(*child);
}

void shutdown_pool(Lending& lending) {
    if (lending.proxy) close_pool_proxy(*lending.proxy);
    lending.proxy.reset();
    if (lending.worker) kill_and_reap(*lending.worker);
    lending.worker.reset();
}

void trim_cache_folder(const fs::path& dir, std::uint64_t limit) {
    struct Entry {
        fs::path path;
        fs::file_time_type time;
        std::uint64_t size;
    };
    std::vector<Entry> files;
    std::uint64_t total = 0;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code e;
        if (!it->is_regular_file(e) || e) continue;
        const auto size = it->file_size(e);
        if (e) continue;
        const auto time = it->last_write_time(e);
        if (e) continue;
        files.push_back({it->path(), time, size});
        total += size;
    }
    std::sort(files.begin(), files.end(), [](const Entry& a, const Entry& b) { return a.time < b.time; });
    for (const auto& f : files) {
        if (total <= limit) break;
        std::error_code e;
        if (fs::remove(f.path, e)) total -= f.size;
    }
}

Result<LendInfo> serve_pool_blocking(PoolState& state, const fs::path& cache_root, std::string_view bind) {
    auto address = parse_pool_address(bind);
    if (!address) return fail(std::move(address.error()));
    const fs::path cache = cache_root / "rpc-cache";
    auto worker_address = pick_worker_port();
    if (!worker_address) return fail(std::move(worker_address.error()));
    auto token = random_pool_token();
    if (!token) return fail(std::move(token.error()));

    auto slot = state.lending.lock("pool state");
    if (!slot) return fail("pool state poisoned");
    if (**slot) {
        shutdown_pool(***slot);
        (*slot)->reset();
    }
    trim_cache_folder(cache, pool_settings().rpc_cache_limit_bytes);
    auto proxy = start_lending_proxy(*address, *worker_address, *token, k_token_deadline);
    if (!proxy) return fail(std::move(proxy.error()));
    auto worker = start_rpc_worker(to_text(*worker_address), cache);
    if (!worker) return fail(std::move(worker.error()));  // the new proxy closes as it goes
    log::warn(k_log,
              "pool lending on {}: the link carries the pool token and the model's traffic unencrypted; whoever "
              "can watch this network can read both and use the token, so lend only on a network you trust",
              to_text((*proxy)->local_address()));
    LendInfo info{to_text((*proxy)->local_address()), token_text(*token)};
    (*slot)->emplace(Lending{std::move(*proxy), std::move(*worker)});
    return info;
}

void stop_lending(PoolState& state) {
    auto slot = state.lending.lock("pool state");
    if (!slot || !**slot) return;
    shutdown_pool(***slot);
    (*slot)->reset();
}

void shutdown_lending_at_exit(PoolState& state) {
    auto slot = state.lending.try_lock(/*accept_poison=*/false);
    if (!slot || !**slot) return;
    shutdown_pool(***slot);
    (*slot)->reset();
}

std::vector<std::string> pool_addresses() {
    UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd) return {};
    sockaddr_in any{};
    any.sin_family = AF_INET;
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) return {};
    sockaddr_in probe{};
    probe.sin_family = AF_INET;
    probe.sin_port = htons(9);
    probe.sin_addr.s_addr = htonl(0xC0000201);  // 192.0.2.1: nothing is sent to it
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&probe), sizeof probe) != 0) return {};
    sockaddr_storage local{};
    socklen_t len = sizeof local;
    if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&local), &len) != 0) return {};
    auto address = from_sockaddr(local);
    if (!address || !address->ip.is_v4()) return {};
    const std::string ip = ip_text(address->ip);
    if (!parse_pool_address(ip + ":1")) return {};
    return {ip};
}

}  // namespace quill::pool
