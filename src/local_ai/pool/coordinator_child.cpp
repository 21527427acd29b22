// The pool coordinator child: a reader thread takes the parent's lines off
// standard input (setting cancel flags at once), the main thread loads the
// model across the pooled devices and runs the generations one at a time,
// answering in JSON lines on standard output. Everything else the process
// says (its own complaints, the language library's log) goes to standard
// error.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include "core/env_duration.hpp"
#include "core/poison_mutex.hpp"
#include "core/utf8.hpp"
#include "ggml-backend.h"
#include "ggml.h"
#include "job_process/utf8_stream.hpp"
#include "local_ai/generate.hpp"
#include "local_ai/llama_support.hpp"
#include "local_ai/pool/child.hpp"
#include "local_ai/pool/devices.hpp"
#include "local_ai/pool/pool_address.hpp"
#include "local_ai/pool/wire.hpp"
#include "local_ai/pool/worker_links.hpp"
#include "local_ai/text_engine.hpp"

namespace quill::local_ai::pool {
namespace {

using CancelFlag = std::shared_ptr<std::atomic<bool>>;
using Clock = std::chrono::steady_clock;

// A generation known to the child: queued or running, and since when it has
// been both running and cancelled.
struct ChildGeneration {
    CancelFlag flag;
    bool running = false;
    std::optional<Clock::time_point> cancel_unheeded_since;
};
using CancelMap = PoisonMutex<std::map<std::uint32_t, ChildGeneration>>;

// The library's RPC client waits for a lent computer's answer with no time
// limit, and keep-alive only finds a computer that is gone, not one that
// stays connected and stops answering. A running generation that has not
// ended this long after its cancel is stuck in such a call: the process
// then ends, so the parent reports the pool lost, instead of holding that
// generation and every one queued behind it forever. Long enough for the
// longest single compute a lent computer may be in when the cancel comes.
constexpr std::chrono::milliseconds k_cancel_grace = std::chrono::seconds(60);
constexpr std::string_view k_cancel_unheeded =
    "a lent computer stopped answering: the generation could not be cancelled, so the pool has ended";

constexpr std::string_view k_no_rpc = "this build of Quillmark has no RPC backend (llama.cpp built without GGML_RPC=ON)";
constexpr const char* k_add_server = "ggml_backend_rpc_add_server";

// Standard output, whole lines under one lock.
struct ChildOutput {
    PoisonMutex<int> fd{STDOUT_FILENO};
};

void write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // the parent is gone: it notices on its side
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

void write_child_message(ChildOutput& output, const FromChild& message) {
    std::string line = encode_from_child(message);
    line += '\n';
    auto fd = output.fd.lock("output");
    if (!fd) return;
    write_all(**fd, line);
}

void emit_pool_event(ChildOutput& output, std::uint32_t id, const GenEvent& event) {
    write_child_message(output, EventMessage{id, wire_event_from_gen_event(event)});
}

void remove_child_generation(CancelMap& cancels, std::uint32_t id) {
    if (auto map = cancels.lock("cancels")) (*map)->erase(id);
}

// The reader's hand-over to the main loop: loads and generations, in order.
class MessageQueue {
public:
    // False once the main loop has gone.
    bool push(ToChild message) {
        std::lock_guard lock(mutex_);
        if (receiver_gone_) return false;
        items_.push_back(std::move(message));
        ready_.notify_one();
        return true;
    }
    void close() {
        std::lock_guard lock(mutex_);
        closed_ = true;
        ready_.notify_all();
    }
    // None when the queue is closed and empty.
    std::optional<ToChild> pop() {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return !items_.empty() || closed_; });
        if (items_.empty()) return std::nullopt;
        ToChild message = std::move(items_.front());
        items_.pop_front();
        return message;
    }
    void receiver_done() {
        std::lock_guard lock(mutex_);
        receiver_gone_ = true;
    }

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<ToChild> items_;
    bool closed_ = false, receiver_gone_ = false;
};

// Lines of standard input: the line end ("\n", then a trailing "\r")
// stripped. None at the end of input, on a read error or on bytes that are
// not UTF-8.
class LineReader {
public:
    explicit LineReader(int fd) : fd_(fd) {}
    std::optional<std::string> next() {
        for (;;) {
            if (auto nl = pending_.find('\n'); nl != std::string::npos) {
                std::string line = pending_.substr(0, nl);
                pending_.erase(0, nl + 1);
                return checked(std::move(line));
            }
            if (eof_) {
                if (pending_.empty()) return std::nullopt;
                return checked(std::exchange(pending_, {}));
            }
            char buffer[65536];
            const ssize_t n = ::read(fd_, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return std::nullopt;
            if (n == 0) eof_ = true;
            else pending_.append(buffer, static_cast<std::size_t>(n));
        }
    }

private:
    static std::optional<std::string> checked(std::string line) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (decode_utf8_lossy(line) != line) return std::nullopt;
        return line;
    }
    int fd_;
    std::string pending_;
    bool eof_ = false;
};

void read_coordinator_input(CancelMap& cancels, MessageQueue& queue) {
    LineReader input(STDIN_FILENO);
    while (auto line = input.next()) {
        const std::string_view text = trim_unicode_white_space(*line);
        if (text.empty()) continue;
        auto message = decode_to_child(text);
        if (!message) {
            const std::string complaint = "rpc coordinator: bad message: " + message.error() + "\n";
            write_all(STDERR_FILENO, complaint);
            continue;
        }
        if (auto* cancel = std::get_if<CancelMessage>(&*message)) {
            if (auto map = cancels.lock("cancels")) {
                if (auto it = (*map)->find(cancel->id); it != (*map)->end() && !it->second.flag->exchange(true)) {
                    if (it->second.running) it->second.cancel_unheeded_since = Clock::now();
                }
            }
            continue;
        }
        if (std::holds_alternative<ShutdownMessage>(*message)) break;
        if (auto* generate = std::get_if<GenerateMessage>(&*message)) {
            // Registered before it is queued: a cancel that comes while the
            // generation still waits behind another one finds its flag.
            if (auto map = cancels.lock("cancels")) {
                auto& entry = (**map)[generate->id];
                if (!entry.flag) entry.flag = std::make_shared<std::atomic<bool>>(false);
            }
        }
        if (!queue.push(std::move(*message))) break;
    }
    queue.close();
}

// What an abort inside the language library during the load still tells
// the parent: the library's text (without its source position) as the
// load's failure. The process ends right after.
ChildOutput* g_abort_output = nullptr;
std::atomic<bool> g_loading{false};
// The worker being added while the load runs: the library's text for a
// refused link or a wrong token names no one. Written and read only on the
// loading thread, where such an abort comes.
std::string g_adding_worker;

// The library's abort texts read "<file>:<line>: <what>"; the file is
// absolute or relative to its build folder, depending on how it was built
// (the compiler cache rewrites paths under the checkout). Only <what> says
// something to the user.
std::string without_source_place(std::string text) {
    const auto colon = text.find(": ");
    if (colon == std::string::npos) return text;
    const std::string_view place(text.data(), colon);
    const auto line_at = place.rfind(':');
    if (line_at == std::string_view::npos || line_at == 0 || line_at + 1 == place.size()) return text;
    const std::string_view file = place.substr(0, line_at), line = place.substr(line_at + 1);
    if (file.find(' ') != std::string_view::npos) return text;
    if (!std::all_of(line.begin(), line.end(), [](char c) { return c >= '0' && c <= '9'; })) return text;
    return text.substr(colon + 2);
}

void on_ggml_abort(const char* message) {
    std::string text = without_source_place(message ? message : "the language library aborted");
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    if (g_loading.load() && !g_adding_worker.empty()) text = g_adding_worker + ": " + text;
    write_all(STDERR_FILENO, "rpc coordinator: " + text + "\n");
    if (g_loading.load() && g_abort_output) {
        // Never wait here: the abort may come while a line is being written.
        if (auto fd = g_abort_output->fd.try_lock()) {
            std::string line = encode_from_child(FailedMessage{text});
            line += '\n';
            write_all(**fd, line);
        }
    }
}

struct Coordinator {
    ChildOutput output;
    CancelMap cancels;
    MessageQueue queue;
    // Kept for the life of the process: freeing a model whose devices are
    // remote talks to workers that may be gone.
    TextEngine* engine = new TextEngine;
    std::optional<std::pair<std::string, std::string>> loaded;
    // The context the pool was loaded for: a generation that names none
    // gets it, so the context the load counted is the one kept between
    // generations (making one anew costs the workers' allocations).
    std::optional<std::uint32_t> pool_n_ctx;

    Status load(const LoadMessage& load);
    void generate(const GenerateMessage& message);
};

Status Coordinator::load(const LoadMessage& message) {
    const auto started = std::chrono::steady_clock::now();
    if (engine->backend_ready) return fail("llama backend init: the backend is already initialised in this process");
    llama_support::init_backend();
    engine->backend_ready = true;

    ggml_backend_reg_t rpc = ggml_backend_reg_by_name("RPC");
    if (!rpc) return fail(std::string(k_no_rpc));
    using AddServer = ggml_backend_reg_t (*)(const char*);
    auto add_server = reinterpret_cast<AddServer>(ggml_backend_reg_get_proc_address(rpc, k_add_server));
    if (!add_server) return fail(std::string("the RPC backend has no ") + k_add_server);

    std::map<std::string, PoolToken> tokens;
    for (const auto& [endpoint, text] : message.tokens) {
        auto token = parse_pool_token(text);
        if (!token) return fail("the token for " + endpoint + " is not valid");
        tokens.emplace(endpoint, *token);
    }
    set_worker_tokens(std::move(tokens));
    if (Status routed = route_worker_links(); !routed) return routed;

    std::vector<ggml_backend_dev_t> devices;
    std::vector<std::string> labels;
    if (message.include_local) {
        for (ggml_backend_dev_t device : graphics_devices()) {
            devices.push_back(device);
            labels.push_back("this computer: " + describe_device(device));
        }
    }
    std::set<std::string> seen;
    for (const std::string& endpoint : message.workers) {
        if (auto nul = endpoint.find('\0'); nul != std::string::npos)
            return fail("nul byte found in provided data at position: " + std::to_string(nul));
        // The library hands back the first registry for an endpoint given
        // again, adding nothing: say so instead of pooling less.
        if (!seen.insert(endpoint).second) return fail(endpoint + " is listed twice");
        const std::size_t before = ggml_backend_dev_count();
        g_adding_worker = endpoint;
        ggml_backend_reg_t reg = add_server(endpoint.c_str());
        g_adding_worker.clear();
        if (reg) ggml_backend_register(reg);
        const std::size_t after = ggml_backend_dev_count();
        if (!reg || after <= before) return fail(endpoint + " lent no devices");
        for (std::size_t i = before; i < after; ++i) {
            ggml_backend_dev_t device = ggml_backend_dev_get(i);
            devices.push_back(device);
            labels.push_back(endpoint + ": " + describe_device(device));
        }
    }
    if (devices.empty()) return fail("no devices to load the model onto");
    engine->pooled_devices = std::move(devices);
    if (Status ok = ensure_loaded(*engine, message.file, message.path, message.n_ctx); !ok) return ok;
    loaded.emplace(message.file, message.path);
    pool_n_ctx = message.n_ctx;

    const auto took = std::chrono::steady_clock::now() - started;
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(took);
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(took - secs).count();
    const std::uint64_t load_ms = static_cast<std::uint64_t>(secs.count()) * 1000 + static_cast<std::uint64_t>(nanos) / 1'000'000;
    write_child_message(output, ReadyMessage{load_ms, std::move(labels)});
    return {};
}

void Coordinator::generate(const GenerateMessage& message) {
    const std::uint32_t id = message.id;
    if (!loaded) {
        remove_child_generation(cancels, id);
        emit_pool_event(output, id, GenEvent{GenEvent::Error{"pool not loaded"}});
        return;
    }
    CancelFlag flag;
    if (auto map = cancels.lock("cancels")) {
        auto& entry = (**map)[id];
        if (!entry.flag) entry.flag = std::make_shared<std::atomic<bool>>(false);
        entry.running = true;
        if (entry.flag->load()) entry.cancel_unheeded_since = Clock::now();
        flag = entry.flag;
    } else {
        flag = std::make_shared<std::atomic<bool>>(false);
    }
    const GenEventSink sink = [this, id](const GenEvent& event) { emit_pool_event(output, id, event); };
    GenerateRequest request = message.request;
    if (!request.n_ctx) request.n_ctx = pool_n_ctx;
    Status outcome;
    try {
        outcome = generate_text(*engine, loaded->first, loaded->second, request, *flag, sink);
    } catch (const std::exception& e) {
        outcome = fail(std::string("generation failed: ") + e.what());
    }
    if (!outcome) emit_pool_event(output, id, GenEvent{GenEvent::Error{outcome.error()}});
    remove_child_generation(cancels, id);
}

std::chrono::milliseconds cancel_grace() {
#ifdef QUILLMARK_AUTOMATION
    // Test builds only: a stuck link's test need not wait the whole grace.
    if (const auto ms = milliseconds_from_env("QUILLMARK_POOL_CANCEL_GRACE_MS"); ms && ms->count() > 0) return *ms;
#endif
    return k_cancel_grace;
}

// Ends the process once a running generation has left its cancel unheeded
// for the grace, telling the parent why; never returns.
[[noreturn]] void watch_unheeded_cancels(ChildOutput& output, CancelMap& cancels, std::chrono::milliseconds grace) {
    const auto tick = std::clamp(grace / 4, std::chrono::milliseconds(10), std::chrono::milliseconds(1000));
    for (;;) {
        std::this_thread::sleep_for(tick);
        std::optional<std::uint32_t> stuck;
        if (auto map = cancels.lock("cancels")) {
            const auto now = Clock::now();
            for (const auto& [id, generation] : **map) {
                if (generation.cancel_unheeded_since && now - *generation.cancel_unheeded_since >= grace) stuck = id;
            }
        }
        if (!stuck) continue;
        write_all(STDERR_FILENO, "rpc coordinator: " + std::string(k_cancel_unheeded) + "\n");
        // Never wait for the output: the stuck thread may hold it.
        if (auto fd = output.fd.try_lock()) {
            std::string line = encode_from_child(EventMessage{*stuck, wire_event_from_gen_event(GenEvent{GenEvent::Error{std::string(k_cancel_unheeded)}})});
            line += '\n';
            write_all(**fd, line);
        }
        ::_exit(3);
    }
}

}  // namespace

int run_pool_coordinator() {
    // A parent that closed our output is noticed by the end of its input.
    ::signal(SIGPIPE, SIG_IGN);
    // Layer split never needs the workers to talk to each other; without
    // this the library may ask a worker to listen on every address or to
    // dial a host of the client's choosing.
    ::setenv("GGML_RPC_NO_COMM", "1", 1);

    auto* coordinator = new Coordinator;  // lives until the process ends
    g_abort_output = &coordinator->output;
    ggml_set_abort_callback(on_ggml_abort);
    std::thread([coordinator] { read_coordinator_input(coordinator->cancels, coordinator->queue); }).detach();
    std::thread([coordinator, grace = cancel_grace()] {
        watch_unheeded_cancels(coordinator->output, coordinator->cancels, grace);
    }).detach();

    while (auto message = coordinator->queue.pop()) {
        if (auto* load = std::get_if<LoadMessage>(&*message)) {
            g_loading.store(true);
            Status ok = coordinator->load(*load);
            g_loading.store(false);
            if (!ok) {
                write_child_message(coordinator->output, FailedMessage{ok.error()});
                return 1;
            }
        } else if (auto* generate = std::get_if<GenerateMessage>(&*message)) {
            coordinator->generate(*generate);
        }
    }
    coordinator->queue.receiver_done();
    return 0;
}

}  // namespace quill::local_ai::pool
