/*
 * Builds a lending in a fixed order: link channel, proxy, worker child, cache thread, then the
 * record in the pool state. A detached thread reads the worker's output and reports through a
 * shared WorkerWatch, first whether the worker started and later that it ended. That end stops the
 * proxy but leaves the record in place for a stop or a replacement to reap. Starting, stopping and
 * exit all work on the one locked lending slot.
 */
#include "local_ai/pool/lending.hpp"

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>

#include "core/io_result.hpp"
#include "core/log.hpp"
#include "job_process/job_registry.hpp"
#include "local_ai/pool/link_handoff.hpp"
#include "local_ai/pool/pool_settings.hpp"
#include "local_ai/pool/pool_state.hpp"

namespace quill::local_ai::pool {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view k_log = "quill_mark_lib::local_ai::pool";
constexpr auto k_token_deadline = std::chrono::milliseconds(3000);

// Reads the worker's output for the worker's whole life, so it never
// blocks on a full pipe; its end is how the lending learns that the worker
// is gone.
void read_worker_output(UniqueFd out, const std::shared_ptr<WorkerWatch>& watch) {
    std::string pending;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(out.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        pending.append(buffer, static_cast<std::size_t>(n));
        // A read may stop in the middle of a line, so only text up to a newline is examined and
        // the tail waits in pending for the next read.
        for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n')) {
            // The start-up line is recognised by this quoted word alone, without parsing the line.
            if (std::string_view(pending).substr(0, nl).find("\"listening\"") != std::string_view::npos)
                watch->answer(true);
            pending.erase(0, nl + 1);
        }
        // Complete lines are gone by now, so this drops one unfinished line over 64 KiB and keeps
        // memory bounded.
        if (pending.size() > 65536) pending.clear();
    }
    // Without a start-up line this wakes the waiting start at once instead of letting it run into
    // its time limit; after one it changes nothing.
    watch->answer(false);
    std::function<void()> on_end;
    {
        std::lock_guard lock(watch->mutex);
        watch->ended = true;
        // Taken out under the lock and called after it, so the callback runs at most once and does
        // not hold up others who need the mutex.
        on_end = std::move(watch->on_end);
        watch->on_end = nullptr;
    }
    if (on_end) on_end();
}

// Runs `on_end` when the worker's output ends (now, if it already has).
void arm(WorkerWatch& watch, std::function<void()> on_end) {
    {
        std::lock_guard lock(watch.mutex);
        // The reader sets ended under this same lock, so either it finds the stored callback or
        // this test sees the end and the callback runs on the calling thread.
        if (!watch.ended) {
            watch.on_end = std::move(on_end);
            return;
        }
    }
    on_end();
}

// A callback the reader has already taken out still runs; this does not wait for it.
void disarm(WorkerWatch& watch) {
    std::lock_guard lock(watch.mutex);
    watch.on_end = nullptr;
}

// The kill must come first, as the wait alone would last as long as the worker does.
void kill_and_reap(job_process::ChildProcess& child) {
    ::kill(child.pid(), SIGKILL);
    (void)job_process::wait_job_process(child);
}

}  // namespace

// Binding to port 0 makes the kernel choose the port, which getsockname then reads. The port is
// not reserved, because the socket has to close before the worker can bind it.
Result<SocketAddress> pick_worker_port() {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (!fd || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0)
        return fail(std::string("no free local port for the worker: ") + errno_message());
    return SocketAddress{{net::Ipv4{127, 0, 0, 1}}, ntohs(a.sin_port)};
}

void WorkerWatch::answer(bool started) {
    std::lock_guard lock(mutex);
    // The first answer stands: true at start-up followed by false at the end of output stays true.
    if (!first) first = started;
    cv.notify_all();
}

Result<RpcWorker> start_rpc_worker(const std::string& worker, const fs::path& cache_dir, UniqueFd links) {
    const PoolSettings settings = pool_settings();
    auto program = child_program(settings);
    if (!program) return fail(std::move(program.error()));
    job_process::SpawnOptions options;
    options.program = *program;
    options.args = {"--quillmark-rpc-worker", worker, cache_dir.string()};
    options.stdin_mode = job_process::Stdio::pipe;
    // Only borrowed here; links must stay open until the spawn call has returned.
    options.stdin_fd = links.get();
    options.stdout_mode = job_process::Stdio::pipe;
    options.stderr_mode = job_process::Stdio::inherit;
    auto child = job_process::spawn_process(options);
    // Only the worker holds its end now: the worker sees the channel end
    // when the lending's end closes.
    links.reset();
    if (!child) return fail("could not start the RPC worker: " + child.error().message());
    job_process::register_job_process(child->pid());
    if (!child->stdout_pipe()) {
        kill_and_reap(*child);
        return fail("worker has no stdout");
    }
    auto watch = std::make_shared<WorkerWatch>();
    // The thread owns the pipe and a share of the watch, so it can outlive the worker record and
    // ends when the output does.
    std::thread(read_worker_output, std::move(child->stdout_pipe()), watch).detach();
    bool started = false;
    {
        std::unique_lock lock(watch->mutex);
        // The predicate also catches an answer given before the wait began. On a time-out first
        // stays empty and counts as not started; a worker that exits after one second fails the
        // start then, not after the full limit.
        watch->cv.wait_for(lock, settings.worker_start_limit, [&] { return watch->first.has_value(); });
        started = watch->first.value_or(false);
    }
    if (!started) {
        kill_and_reap(*child);
        return fail("the RPC worker did not start (see the app log); this build may lack the RPC backend");
    }
    return RpcWorker{std::move(*child), std::move(watch)};
}

bool lending_worker_running(const Lending& lending) {
    if (!lending.watch) return false;
    std::lock_guard lock(lending.watch->mutex);
    return !lending.watch->ended;
}

// Each part is tested and then reset, so a partly filled or already ended lending is accepted. The
// proxy closes before the worker dies, so no new link is admitted for a worker being killed.
void shutdown_pool(Lending& lending) {
    // Our own kill is no news: only a worker that goes by itself is reported.
    if (lending.watch) disarm(*lending.watch);
    if (lending.proxy) close_pool_proxy(*lending.proxy);
    lending.proxy.reset();
    if (lending.worker) kill_and_reap(*lending.worker);
    lending.worker.reset();
    lending.cache_keeper.reset();
}

Result<LendInfo> serve_pool_blocking(PoolState& state, const fs::path& cache_root, std::string_view bind) {
    auto address = parse_pool_address(bind);
    if (!address) return fail(std::move(address.error()));
    if (cache_root.empty()) return fail("no cache directory: the application has no cache folder");
    const fs::path cache = cache_root / "rpc-cache";
    auto worker_address = pick_worker_port();
    if (!worker_address) return fail(std::move(worker_address.error()));
    auto token = random_pool_token();
    if (!token) return fail(std::move(token.error()));

    // The checks above can fail without disturbing a running lending. Past this point the old one
    // is ended first, so a later failure leaves nothing lent. The lock is held until the new
    // worker has answered.
    auto slot = state.lending.lock("pool state");
    if (!slot) return fail("pool state poisoned");
    if (**slot) {
        shutdown_pool(***slot);
        (*slot)->reset();
    }
    // Brings the folder within the limit before the worker starts; the keeper created below takes
    // over from there.
    trim_cache_folder(cache, rpc_cache_limit(pool_settings()));
    auto channel = make_handoff_channel();
    if (!channel) return fail(std::move(channel.error()));
    // The proxy starts before the worker, so an address that cannot be listened on costs no child
    // process.
    auto proxy = start_lending_proxy(
        *address, AdmitHandler{*token, std::make_shared<const UniqueFd>(std::move(channel->proxy_end)), k_token_deadline});
    if (!proxy) return fail(std::move(proxy.error()));
    auto worker = start_rpc_worker(to_text(*worker_address), cache, std::move(channel->worker_end));
    if (!worker) return fail(std::move(worker.error()));  // the new proxy closes as it goes
    std::unique_ptr<CacheKeeper> keeper;
    try {
        keeper = std::make_unique<CacheKeeper>(cache);
    } catch (const std::system_error& e) {
        return fail(std::string("cannot start the cache keeper thread: ") + e.what());  // the worker is killed as it goes
    }
    log::warn(k_log,
              "pool lending on {}: the link carries the pool token and the model's traffic unencrypted; whoever "
              "can watch this network can read both and use the token, so lend only on a network you trust",
              to_text((*proxy)->local_address()));
    LendInfo info{to_text((*proxy)->local_address()), token_text(*token)};
    // Copied now, like the texts in info, because the proxy and the process are moved into the
    // slot below.
    const pid_t pid = worker->process.pid();
    // A worker that dies while lent ends the lending's links and its
    // listener, so coordinators see the lending gone instead of links that
    // open and close; the record stays until the lending is stopped or
    // replaced, which reaps the worker.
    arm(*worker->watch, [proxy = std::weak_ptr<PoolProxyShared>((*proxy)->shared()), pid] {
        log::warn(k_log, "pool lending stopped: the RPC worker (process {}) exited; no more links are admitted", pid);
        // The weak pointer keeps the callback from prolonging the proxy's state; if that is gone,
        // only the log line remains. The variant that does not wait is used, so the reader thread
        // is not held up by the accept thread.
        if (auto shared = proxy.lock()) stop_pool_proxy(*shared);
    });
    (*slot)->emplace(
        Lending{std::move(*proxy), std::move(worker->process), std::move(worker->watch), std::move(keeper)});
    return info;
}

void stop_lending(PoolState& state) {
    auto slot = state.lending.lock("pool state");
    if (!slot || !**slot) return;
    shutdown_pool(***slot);
    (*slot)->reset();
}

void shutdown_lending_at_exit(PoolState& state) {
    // A start in progress can hold this lock for the whole worker start limit, 20 seconds by
    // default, and exit must not wait for that.
    auto slot = state.lending.try_lock(/*accept_poison=*/false);
    if (!slot || !**slot) return;
    shutdown_pool(***slot);
    (*slot)->reset();
}

// Connecting a UDP socket sends no packet but makes the kernel choose a route and a source
// address, which getsockname then reads. A failure at any step gives an empty list.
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

}  // namespace quill::local_ai::pool
