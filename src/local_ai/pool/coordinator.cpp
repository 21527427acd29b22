/*
 * Runs a model across several worker machines by way of a coordinator child process, exchanging
 * one message per line over its stdin and stdout. A start checks the request, probes the workers,
 * stops the old pool, spawns the child and waits for its ready message. From then on a detached
 * reader thread passes the child's events to the sinks in the routes table, while PoolRoute
 * registers generations there and writes them to the child. PoolState holds the one current pool
 * and the cancel flag of the start in progress. Stopping a child can take seconds, so handles are
 * moved out of the state and destroyed after its lock is released.
 */
#include "local_ai/pool/coordinator.hpp"

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <set>
#include <system_error>
#include <thread>

#include "core/io_result.hpp"
#include "core/log.hpp"
#include "core/oneshot.hpp"
#include "core/threads.hpp"
#include "job_process/job_registry.hpp"
#include "models/model_store.hpp"
#include "local_ai/pool/pool_address.hpp"
#include "local_ai/pool/pool_settings.hpp"
#include "local_ai/pool/pool_state.hpp"
#include "local_ai/pool/sockets.hpp"

namespace quill::local_ai::pool {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
constexpr std::string_view k_log = "quill_mark_lib::local_ai::pool";
constexpr std::string_view k_cancelled = "the pool start was cancelled";

// Lines of a child's output, read with a buffer that survives the hand-over
// from the loader to the reader.
struct LineSource {
    explicit LineSource(UniqueFd from) : fd(std::move(from)) {}
    UniqueFd fd;
    std::string pending;
    bool ended = false;
    // Blocks until a full line has arrived and returns it without its newline. Bytes after the
    // newline stay in pending for the next call.
    std::optional<std::string> next() {
        for (;;) {
            if (auto nl = pending.find('\n'); nl != std::string::npos) {
                std::string line = pending.substr(0, nl);
                pending.erase(0, nl + 1);
                return line;
            }
            if (ended) {
                if (pending.empty()) return std::nullopt;
                // Output that ends without a newline still yields its last piece as a line; the
                // call after that returns nothing.
                return std::exchange(pending, {});
            }
            char buffer[65536];
            const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            // A read error other than an interruption is treated like the end of output.
            if (n <= 0) ended = true;
            else pending.append(buffer, static_cast<std::size_t>(n));
        }
    }
};

// On Linux a wait status of 256 gives "exit status: 1" and 9 gives "signal: 9 (SIGKILL)". A signal
// without a known abbreviation keeps just its number.
std::string exit_status_text(int status) {
    if (WIFEXITED(status)) return "exit status: " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) {
        const int sig = WTERMSIG(status);
        const char* name = sigabbrev_np(sig);
        return "signal: " + std::to_string(sig) + (name ? " (SIG" + std::string(name) + ")" : std::string());
    }
    return "wait status " + std::to_string(status);
}

// Kills the child and reaps it; its wait status when it could be read.
std::optional<int> kill_and_reap(job_process::ChildProcess& child) {
    ::kill(child.pid(), SIGKILL);
    auto status = job_process::wait_job_process(child);
    if (!status) return std::nullopt;
    return *status;
}

// A child whose output ended is given a moment to finish on its own, so
// its own exit status is the one reported.
std::optional<int> reap_after_output_end(job_process::ChildProcess& child) {
    const auto deadline = std::chrono::steady_clock::now() + 1s;
    while (!job_process::wait_process_exit(child.pid(), false) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    // SIGKILL does not change the status of a child that has exited but is not yet reaped, so its
    // own code is returned. A child still running after the second reports signal 9.
    return kill_and_reap(child);
}

// Tests that a connection opens within 3 s. The socket closes on return, since the child makes its
// own links later.
Status probe_worker(const SocketAddress& address) {
    auto socket = connect_within(address, 3000ms);
    if (!socket) return fail("cannot reach the worker at " + to_text(address) + ": " + socket.error());
    return {};
}

// The state has room for one attempt. Its flag is shared between this slot, where a stop or a
// newer start sets it, and the start itself, which polls it.
std::shared_ptr<std::atomic<bool>> begin_pool_start(PoolState& state) {
    auto flag = std::make_shared<std::atomic<bool>>(false);
    auto slot = state.start_attempt.lock_anyway();
    if (*slot) (*slot)->store(true);  // an older start still waiting gives up
    *slot = flag;
    return flag;
}

void end_pool_start(PoolState& state, const std::shared_ptr<std::atomic<bool>>& flag) {
    auto slot = state.start_attempt.lock_anyway();
    // Compared first, because a newer start may have put its own flag here, and clearing that
    // would leave it beyond the reach of a stop.
    if (*slot == flag) slot->reset();
}

// Runs on the reader thread until the child's output ends, whether by a stop, a crash or a broken
// pipe. The shared pointers keep the routes and the flag alive even when the PoolHandle goes
// first.
void pool_reader_loop(LineSource source, std::shared_ptr<PoolRoutes> routes, std::shared_ptr<std::atomic<bool>> ready) {
    std::optional<std::chrono::steady_clock::time_point> last_queued;
    while (auto line = source.next()) {
        auto message = parse_child_line(*line);
        // Lines that do not parse are skipped, and so are messages other than events, so stray
        // output does not end the loop.
        if (!message) continue;
        auto* event = std::get_if<EventMessage>(&*message);
        if (!event) continue;
        const GenEvent gen = gen_event_from_wire(std::move(event->event));
        auto table = routes->lock("pool routes");
        if (!table) continue;
        if (auto it = (*table)->find(event->id); it != (*table)->end()) {
            // The sink runs while the routes lock is held, so it must not call back into
            // PoolRoute's take or cancel, which lock the same table.
            it->second(gen);
            // Done and Error are the last events of a generation, so its route goes now and later
            // events for that id find no sink.
            if (std::holds_alternative<GenEvent::Done>(gen.value) || std::holds_alternative<GenEvent::Error>(gen.value))
                (*table)->erase(it);
        }
        // The waiting generations hear that they are queued: at most once in
        // 5 s, riding on the child's events.
        const auto now = std::chrono::steady_clock::now();
        // With events at 0, 2 and 6 s, the notice goes out at 0 and at 6. Without events from the
        // child, none is sent.
        if (!last_queued || now - *last_queued >= 5s) {
            last_queued = now;
            const GenEvent queued{GenEvent::Progress{"queued", 0, 0}};
            for (auto& [id, sink] : **table)
                if (id != event->id) sink(queued);
        }
    }
    // Lowered before the routes are emptied, so that take starts turning generations away before
    // the remaining ones are told the pool is lost.
    ready->store(false);
    std::map<std::uint32_t, GenEventSink> lost;
    {
        // lock_anyway, because the remaining sinks must hear of the loss even if the table is
        // poisoned. They are swapped out and called after the lock is released.
        auto table = routes->lock_anyway();
        lost.swap(*table);
    }
    for (auto& [id, sink] : lost) sink(GenEvent{GenEvent::Error{"pool-lost"}});
}

// What the loader thread hands back. The source travels along because its buffer may already hold
// lines that came after the ready message, and the reader would lose them if it started from the
// bare descriptor.
struct LoadAnswer {
    std::optional<FromChild> message;  // ready or failed; none: output ended
    LineSource source;
};

// Replaces each worker's canonical endpoint in `text` by its text as the
// user entered it.
std::string name_workers(std::string text, const std::vector<std::pair<std::string, std::string>>& names) {
    for (const auto& [endpoint, worker] : names) {
        // After a replacement the search resumes behind the inserted text, so a worker name that
        // contains its own endpoint is not replaced again without end.
        for (auto at = text.find(endpoint); at != std::string::npos; at = text.find(endpoint, at + worker.size())) {
            const std::size_t end = at + endpoint.size();
            // Not a longer port that starts with the same digits.
            if (end < text.size() && text[end] >= '0' && text[end] <= '9') {
                at += 1;
                continue;
            }
            text.replace(at, endpoint.size(), worker);
        }
    }
    return text;
}

// Spawns the child, sends it the load message and waits for its answer. Once the child exists,
// each failure path must kill and reap it, because no PoolHandle owns it yet. The wait has no time
// limit of its own, as a load may be long; it ends by an answer, the end of output, or the abort
// flag.
Result<std::unique_ptr<PoolHandle>> start_pool_coordinator(const std::vector<std::string>& command,
                                                           const LoadMessage& load,
                                                           const std::shared_ptr<std::atomic<bool>>& abort) {
    if (abort->load()) return fail(std::string(k_cancelled));
    job_process::SpawnOptions options;
    options.program = command.front();
    options.args.assign(command.begin() + 1, command.end());
    options.stdin_mode = job_process::Stdio::pipe;
    options.stdout_mode = job_process::Stdio::pipe;
    options.stderr_mode = job_process::Stdio::inherit;
    auto spawned = job_process::spawn_process(options);
    if (!spawned) return fail("could not start the pool coordinator: " + spawned.error().message());
    job_process::ChildProcess child = std::move(*spawned);
    job_process::register_job_process(child.pid());
    if (!child.stdin_pipe()) {
        kill_and_reap(child);
        return fail("coordinator has no stdin");
    }
    if (!child.stdout_pipe()) {
        kill_and_reap(child);
        return fail("coordinator has no stdout");
    }
    // Taken out of the child, so the write end has one owner, which later moves into the handle
    // and can be closed there.
    UniqueFd input = std::move(child.stdin_pipe());
    if (Status sent = send_to_coordinator(input.get(), load); !sent) {
        kill_and_reap(child);
        return fail(std::move(sent.error()));
    }
    auto [answer_tx, answer_rx] = oneshot<LoadAnswer>();
    try {
        // The read blocks, so it gets its own thread while this one watches the abort flag. Sender
        // and source are held through shared pointers, which lets the closure be copied and still
        // move them out without being mutable.
        spawn_named("local-ai-pool-load", [tx = std::make_shared<OneshotSender<LoadAnswer>>(std::move(answer_tx)),
                                           source = std::make_shared<LineSource>(std::move(child.stdout_pipe()))] {
            LoadAnswer answer{std::nullopt, std::move(*source)};
            while (auto line = answer.source.next()) {
                auto message = parse_child_line(*line);
                // Events before the answer are dropped; the first ready or failed message ends the
                // wait.
                if (message && !std::holds_alternative<EventMessage>(*message)) {
                    answer.message = std::move(message);
                    break;
                }
            }
            // Also sent when the output ended without an answer; the message is then empty.
            tx->send(std::move(answer));
        }).detach();
    } catch (const std::system_error& e) {
        kill_and_reap(child);
        return fail(std::string("failed to spawn the pool loader: ") + e.what());
    }
    std::optional<LoadAnswer> answer;
    for (;;) {
        if (abort->load()) {
            // Killing the child closes its output, which also lets the detached loader thread
            // finish.
            kill_and_reap(child);
            return fail(std::string(k_cancelled));
        }
        // The 100 ms limit is how soon a cancel is noticed, not a limit on the load.
        auto got = answer_rx.recv_for(100ms);
        if (got) {
            answer = std::move(*got);
            break;
        }
        // A closed channel leaves answer empty and is reported like a child that went away.
        if (got.error() == RecvError::closed) break;
    }
    if (!answer || !answer->message) {
        auto status = reap_after_output_end(child);
        std::string text = "the pool coordinator exited while loading";
        if (status) text += " (" + exit_status_text(*status) + ")";
        return fail(text + " \u2014 a worker may have gone away");
    }
    if (auto* failed = std::get_if<FailedMessage>(&*answer->message)) {
        kill_and_reap(child);
        return fail(failed->message);
    }
    // The loader passes on no events, and a failed message returned above, so ready is what
    // remains.
    auto& ready_message = std::get<ReadyMessage>(*answer->message);
    auto handle = std::make_unique<PoolHandle>();
    handle->model_file = load.file;
    handle->workers = load.workers;
    handle->devices = std::move(ready_message.devices);
    handle->load_ms = ready_message.load_ms;
    handle->routes = std::make_shared<PoolRoutes>();
    // Set to true before the reader starts: the reader lowers it when the output ends, and setting
    // it afterwards could cover up a child that died at once.
    handle->ready = std::make_shared<std::atomic<bool>>(true);
    try {
        spawn_named("local-ai-pool-reader", [source = std::make_shared<LineSource>(std::move(answer->source)),
                                             routes = handle->routes, ready = handle->ready] {
            pool_reader_loop(std::move(*source), routes, ready);
        }).detach();
    } catch (const std::system_error& e) {
        handle->ready->store(false);
        // The child has not been moved into the handle yet, so the handle's destructor would not
        // stop it.
        kill_and_reap(child);
        return fail(std::string("failed to spawn the pool reader: ") + e.what());
    }
    *handle->input.lock_anyway() = std::move(input);
    handle->child.lock_anyway()->emplace(std::move(child));
    return handle;
}

// Takes the pool out under the lock; the caller stops it after.
std::unique_ptr<PoolHandle> take_pool(PoolState& state, bool& poisoned) {
    auto slot = state.pool.lock("pool state");
    poisoned = !slot;
    if (!slot) return nullptr;
    // Leaves the slot empty, so from here on generations are no longer taken by the old pool.
    return std::move(**slot);
}

// The common end of a start, whether it worked or not. It installs the pool, or drops it when a
// cancel came in or the state is poisoned, and clears the attempt.
Result<PoolStatus> finish_pool_start(PoolState& state, const std::shared_ptr<std::atomic<bool>>& abort,
                                     Result<std::unique_ptr<PoolHandle>> outcome) {
    std::unique_ptr<PoolHandle> to_stop;
    Result<PoolStatus> result = fail("pool state poisoned");
    {
        // The abort flag is read under this lock. A stop sets the flag first and takes the pool
        // second, so it is either seen here or finds the new pool already in the slot.
        auto slot = state.pool.lock("pool state");
        if (!slot) {
            if (outcome) to_stop = std::move(*outcome);
        } else if (!outcome) {
            result = fail(std::move(outcome.error()));
        } else if (abort->load()) {
            to_stop = std::move(*outcome);
            result = fail(std::string(k_cancelled));
        } else {
            // The status is copied before the handle is moved into the slot on the next line.
            result = pool_status(**outcome);
            to_stop = std::exchange(**slot, std::move(*outcome));
        }
        end_pool_start(state, abort);
    }
    to_stop.reset();  // stops its child, after the lock is released
    return result;
}

// Workers are probed while the old pool still runs, so an unreachable worker costs nothing. After
// that the old pool is gone, even if the new one then fails to load. Each return goes through
// finish_pool_start, which clears the attempt.
Result<PoolStatus> start_pool(PoolState& state, const std::vector<SocketAddress>& addresses,
                              const std::vector<std::string>& command, const LoadMessage& load) {
    auto abort = begin_pool_start(state);
    for (const auto& address : addresses) {
        if (Status reached = probe_worker(address); !reached) return finish_pool_start(state, abort, fail(reached.error()));
    }
    bool poisoned = false;
    std::unique_ptr<PoolHandle> old = take_pool(state, poisoned);
    if (poisoned) return finish_pool_start(state, abort, fail("pool state poisoned"));
    old.reset();  // a new pool never runs beside an old one
    return finish_pool_start(state, abort, start_pool_coordinator(command, load, abort));
}

// Offers generations to the pool ahead of another engine. It holds the state weakly, so the route
// does not keep a pool alive.
class PoolRoute final : public GenerationRoute {
public:
    explicit PoolRoute(std::weak_ptr<PoolState> state) : state_(std::move(state)) {}

    // False means the generation is not the pool's and may be run elsewhere. True means it was
    // dealt with, even when that was an error sent to the sink.
    bool take(std::uint32_t id, const TextGeneration& generation, const GenEventSink& sink) override {
        auto state = state_.lock();
        if (!state) return false;
        // Held until the return, so that a stop cannot destroy the PoolHandle while its pointer is
        // in use.
        auto slot = state->pool.lock("pool state");
        if (!slot) {
            sink(GenEvent{GenEvent::Error{"pool state poisoned"}});
            return true;
        }
        PoolHandle* pool = (**slot).get();
        if (!pool || !pool->ready->load() || pool->model_file != generation.model_name) return false;
        const ToChild message = GenerateMessage{id, generation.request};
        if (!pool->ready->load()) {
            sink(GenEvent{GenEvent::Error{"pool-lost"}});
            return true;
        }
        {
            // The route is registered before the message is written, since the child may answer
            // before the write returns and the reader drops events without a route.
            auto routes = pool->routes->lock("pool routes");
            if (!routes) {
                sink(GenEvent{GenEvent::Error{"pool state poisoned"}});
                return true;
            }
            (**routes)[id] = sink;
        }
        bool written = false;
        if (auto input = pool->input.lock("pool input")) written = static_cast<bool>(send_to_coordinator((*input)->get(), message));
        if (!written) {
            // The child did not get the request, so no event would come to remove the route.
            if (auto routes = pool->routes->lock("pool routes")) (*routes)->erase(id);
            sink(GenEvent{GenEvent::Error{"pool-lost"}});
        }
        return true;
    }

    bool cancel(std::uint32_t id) override {
        auto state = state_.lock();
        if (!state) return false;
        auto slot = state->pool.lock("pool state");
        if (!slot || !**slot) return false;
        PoolHandle& pool = ***slot;
        {
            // An id that is not in the table belongs to no running pool generation, and false lets
            // the caller look elsewhere.
            auto routes = pool.routes->lock("pool routes");
            if (!routes || !(*routes)->contains(id)) return false;
        }
        // Passes on the request and nothing more. The route stays until the child's closing event
        // arrives, so the sink still hears how the generation ended.
        if (auto input = pool.input.lock("pool input")) (void)send_to_coordinator((*input)->get(), CancelMessage{id});
        return true;
    }

private:
    std::weak_ptr<PoolState> state_;
};

}  // namespace

// Dropping the handle stops the child and can block for seconds, so it should not happen while the
// pool state is locked.
PoolHandle::~PoolHandle() { stop_coordinator(*this); }

PoolStatus pool_status(const PoolHandle& pool) {
    return PoolStatus{pool.ready->load(), pool.model_file, pool.workers, pool.devices, pool.load_ms};
}

// The newline ends the message for a reader that works by lines. Once the pool is running, callers
// hold the input lock, so that two messages cannot mix on the pipe.
Status send_to_coordinator(int input, const ToChild& message) {
    std::string line;
    line.reserve(128);
    line = encode_to_child(message);
    line += '\n';
    if (!write_pipe_all(input, line)) return fail(std::string("pool coordinator is not reachable: ") + errno_message());
    return {};
}

// Asks first and forces later: a shutdown message, up to 3 s of polling at 50 ms steps, then
// SIGKILL. A second call finds no child and returns early.
void stop_coordinator(PoolHandle& pool) {
    if (auto input = pool.input.lock("pool input")) {
        if (**input) (void)send_to_coordinator((*input)->get(), ShutdownMessage{});
    }
    auto child = pool.child.lock("pool child");
    if (!child || !**child || (**child)->reaped()) return;
    job_process::ChildProcess& process = ***child;
    const auto deadline = std::chrono::steady_clock::now() + 3s;
    while (std::chrono::steady_clock::now() < deadline) {
        // This call tells that the process has ended; wait_job_process then collects it and marks
        // it as reaped.
        if (job_process::wait_process_exit(process.pid(), false)) {
            (void)job_process::wait_job_process(process);
            break;
        }
        std::this_thread::sleep_for(50ms);
    }
    if (!process.reaped()) kill_and_reap(process);
    (*child)->reset();
    if (auto input = pool.input.lock("pool input")) (*input)->reset();
}

// Checks the request in full before anything is touched: the file must be installed, the workers
// valid and distinct, and a worker on another machine must have a token. Then it starts the pool
// and puts the names the user typed back into what is reported. It blocks for the probes, the stop
// of the old pool and the load.
Result<PoolStatus> start_pool_blocking(PoolState& state, const fs::path& models, const PoolStartRequest& request) {
    auto name = models::validate_model_file_name(request.model_file);
    if (!name) return fail(std::move(name.error()));
    const fs::path path = models / *name;
    std::error_code ec;
    if (!fs::exists(path, ec)) return fail("model file not installed: " + *name);
    if (request.workers.empty()) return fail("a pool needs at least one worker");

    std::vector<SocketAddress> addresses;
    for (const auto& text : request.workers) {
        auto address = parse_pool_address(text);
        if (!address) return fail(std::move(address.error()));
        // The library would pool such a worker once and say nothing.
        if (std::find(addresses.begin(), addresses.end(), *address) != addresses.end())
            return fail(to_text(*address) + " is listed twice");
        addresses.push_back(*address);
    }

    // The child links to each worker itself, a lent computer's link
    // starting with its token.
    std::vector<std::string> endpoints;
    std::map<std::string, std::string> tokens;
    std::vector<std::pair<std::string, std::string>> names;  // endpoint -> worker as entered
    // addresses and request.workers run in parallel, so i names the same worker in both.
    for (std::size_t i = 0; i < addresses.size(); ++i) {
        const SocketAddress& address = addresses[i];
        const std::string endpoint = to_text(address);
        endpoints.push_back(endpoint);
        // Kept just where the user's text differs from the canonical form, as the others need no
        // replacing.
        if (request.workers[i] != endpoint) names.emplace_back(endpoint, request.workers[i]);
        // A worker on this machine is used without a token.
        if (is_loopback(address.ip)) continue;
        auto token_entry = request.tokens.find(request.workers[i]);
        // The token may be filed under the text as entered or under the canonical endpoint; the
        // entered text wins.
        if (token_entry == request.tokens.end()) token_entry = request.tokens.find(endpoint);
        if (token_entry == request.tokens.end()) return fail(endpoint + " sent no token, so it is not used");
        auto token = parse_pool_token(token_entry->second);
        if (!token) return fail(endpoint + " sent a token that is not valid");
        tokens.emplace(endpoint, token_text(*token));
    }

    const PoolSettings settings = pool_settings();
    std::vector<std::string> command;
    if (settings.coordinator_command) {
        // A configured command replaces the program and its arguments as a whole.
        command = *settings.coordinator_command;
    } else {
        auto program = child_program(settings);
        if (!program) return fail(std::move(program.error()));
        command = {program->string(), "--quillmark-rpc-coordinator"};
    }
    const LoadMessage load{*name, path.string(), endpoints, request.include_local, request.n_ctx, std::move(tokens)};

    auto started = start_pool(state, addresses, command, load);
    // Errors name the canonical endpoints, so they are turned back into the user's own names
    // before the page sees them.
    if (!started) return fail(name_workers(std::move(started.error()), names));
    for (auto& device : started->devices) device = name_workers(std::move(device), names);
    // The child knows the workers by their canonical endpoints.
    started->workers = request.workers;
    {
        // The running pool's own labels name the workers too.
        auto slot = state.pool.lock("pool state");
        // The slot was unlocked since the start finished, so a stop may have emptied it meanwhile.
        if (slot && **slot) {
            (**slot)->devices = started->devices;
            (**slot)->workers = started->workers;
        }
    }
    log::info(k_log, "pool: {} loaded across {} device(s) in {} ms", *name, started->devices.size(),
              started->load_ms.value_or(0));
    return started;
}

void stop_pool(PoolState& state) {
    // The flag comes before the pool: a start that is still loading gives up, and one that has
    // just finished has its pool taken below.
    if (auto slot = state.start_attempt.lock("pool start")) {
        if (**slot) (**slot)->store(true);
    }
    std::unique_ptr<PoolHandle> pool;
    if (auto slot = state.pool.lock("pool state")) pool = std::move(**slot);
    // Runs the destructor with the pool lock already released, so status requests do not wait for
    // the child to end.
    pool.reset();
}

PoolStatus current_pool_status(PoolState& state) {
    auto slot = state.pool.lock("pool state");
    // A pool whose child has died stays in the slot until the next start or stop, but it is
    // reported like no pool at all.
    if (!slot || !**slot || !(**slot)->ready->load()) return PoolStatus{};
    return pool_status(***slot);
}

std::shared_ptr<GenerationRoute> pool_generation_route(std::weak_ptr<PoolState> state) {
    return std::make_shared<PoolRoute>(std::move(state));
}

}  // namespace quill::local_ai::pool
