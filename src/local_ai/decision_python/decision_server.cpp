/*
 * Keeps at most one local Python model server per state and sends it decision requests. A decide
 * call holds server_mutex throughout: it reuses the stored server or starts one, polls until the
 * model list answers, then posts the request over loopback. The stored pointer owns the child, and
 * dropping it kills the process group and deletes the work folder. Stops also act through the
 * shared process record, which has its own short lock. Code holding server_mutex may take the
 * record's lock, never the other way round, or the two could deadlock.
 */
#include "decision_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

#include "core/decimal_text.hpp"
#include "core/hex.hpp"
#include "core/io_result.hpp"
#include "core/log.hpp"
#include "core/private_files.hpp"
#include "core/unique_fd.hpp"
#include "job_process/child_process.hpp"
#include "job_process/job_registry.hpp"
#include "job_process/utf8_stream.hpp"
#include "loopback_http.hpp"
#include "python/interpreter_search.hpp"

namespace quill::local_ai::decision_python {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Owns what one server leaves to tidy up: the child process and its work folder. `process` is the
// same record the state holds, so a stop from another thread can see this child. Field order
// matters, since start_decision_server fills the struct by position.
struct DecisionServer {
    std::string api_key;
    fs::path interpreter;
    std::string run;
    fs::path work_folder;
    SharedServerProcess process;
    job_process::ChildProcess child;
    std::uint16_t port = 0;
};

namespace {

constexpr std::string_view k_log = "quill_mark_lib::tirn_python::imp";

std::mutex g_timings_mutex;
DecisionServerTimings g_timings;  // guarded by g_timings_mutex

// Binding to port 0 makes the kernel choose a free port, which getsockname reads back. The socket
// closes on return so that the server can bind the number itself; it is not reserved in between,
// which is why loopback_request checks who listens before the key goes out.
Result<std::uint16_t> free_local_port() {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return fail("no free port: " + errno_text());
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        return fail("no free port: " + errno_text());
    socklen_t len = sizeof addr;
    if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        return fail("no free port: " + errno_text());
    return ntohs(addr.sin_port);
}

// Raw bytes could hold a NUL, which would cut an environment variable short, so the key travels as
// hex. A short read is a failure.
Result<std::string> random_hex_key() {
    std::ifstream in("/dev/urandom", std::ios::binary);
    std::string bytes(32, '\0');
    if (!in || !in.read(bytes.data(), 32)) return fail("no randomness: " + errno_text());
    return to_hex(bytes);
}

// The log folder's "tirn-python.log"; without a log folder the server's
// private work folder holds it, never a fixed name in the shared temporary
// folder.
fs::path decision_server_log_path(const shell::AppHandle& app, const fs::path& work_folder) {
    const fs::path& folder = app.dirs().log;
    return (folder.empty() ? work_folder : folder) / "tirn-python.log";
}

// Emptied at each start, only the user may read it, and never written
// through a link or into anything but a plain file.
Result<UniqueFd> open_decision_server_log(const fs::path& path) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    // There is no O_TRUNC, so nothing is lost before the checks below have passed. O_NONBLOCK
    // keeps the open from hanging when the path is a FIFO without a reader.
    UniqueFd log(::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
    if (!log) return fail("log: " + errno_text());
    struct stat st {};
    if (::fstat(log.get(), &st) != 0) return fail("log: " + errno_text());
    if (!S_ISREG(st.st_mode)) return fail("log: " + errno_text(EINVAL));
    // The mode given to open counts only for a new file, so an older log gets 0600 here.
    if (::fchmod(log.get(), 0600) != 0 || ::ftruncate(log.get(), 0) != 0) return fail("log: " + errno_text());
    // The child's output shares this open file and its flags, so non-blocking mode is taken off
    // before the descriptor is handed over.
    const int flags = ::fcntl(log.get(), F_GETFL);
    if (flags < 0 || ::fcntl(log.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return fail("log: " + errno_text());
    return log;
}

Result<fs::path> decision_work_folder() {
    std::error_code ec;
    const fs::path temp = fs::temp_directory_path(ec);
    if (ec) return fail("work folder: " + io_error_text(ec));
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    // A clock set before 1970 would give a negative count, hence the floor of 0.
    const auto ns = std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::nanoseconds>(since).count());
    const fs::path folder = temp / ("quillmark-tirn-" + std::to_string(::getpid()) + "-" + std::to_string(ns));
    if (auto made = create_private_dir(folder); !made) return fail("work folder: " + io_error_text(made.error()));
    return folder;
}

// Kills and reaps the child under the record, clearing `running` in the same
// hold; the work folder goes after.
void stop_decision_server(DecisionServer& server) {
    {
        auto record = server.process->lock_anyway();
        // Once the child is reaped its pid may belong to another process, so the kill must not be
        // repeated.
        if (!server.child.reaped()) {
            job_process::kill_process_group(server.child.pid());
            (void)server.child.wait();
        }
        record->running = false;
    }
    std::error_code ec;
    fs::remove_all(server.work_folder, ec);
}

// Reaps the child when it has exited, under the record. A leader that went
// by itself takes its group along: the server's own children (workers of
// its HTTP server) would otherwise live on, holding the model. The group
// is killed while the leader is a zombie, so its number is not reused yet.
bool decision_server_running(DecisionServer& server) {
    auto record = server.process->lock_anyway();
    // Non-blocking, so a live server costs one quick poll. A child reaped earlier skips the poll
    // and ends in false.
    if (!server.child.reaped() && !job_process::wait_process_exit(server.child.pid(), /*blocking=*/false)) return true;
    if (!server.child.reaped()) ::kill(-server.child.pid(), SIGKILL);
    (void)server.child.wait();
    record->running = false;
    return false;
}

std::string short_duration(Clock::duration d) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    if (ms < 1000) return std::to_string(ms) + "ms";
    return fixed_decimal(static_cast<double>(ms) / 1000.0, 1) + "s";
}

std::string status_text(long status) {
    const std::string_view reason = http_reason_phrase(status);
    return std::to_string(status) + " " + (reason.empty() ? std::string("<unknown status code>") : std::string(reason));
}

std::string refusal_text(const LoopbackFailure& failure) {
    return "another program holds Tirn's port, so the key was not sent: " + failure.message;
}

// Starts the server process; the record then runs it.
Result<DecisionServerPtr> start_decision_server(const shell::AppHandle& app, TirnPythonState& state,
                                                const fs::path& interpreter, const std::string& run,
                                                fs::path& log_path) {
    auto port = free_local_port();
    if (!port) return fail(std::move(port.error()));
    auto key = random_hex_key();
    if (!key) return fail(std::move(key.error()));
    // The work folder comes before the log because the log may lie inside it. Later failures in
    // this function remove the folder by hand; after the return, DecisionServerDeleter does so.
    auto work = decision_work_folder();
    if (!work) return fail(std::move(work.error()));
    std::error_code ec;
    log_path = decision_server_log_path(app, *work);
    auto log = open_decision_server_log(log_path);
    if (!log) {
        fs::remove_all(*work, ec);
        return fail(std::move(log.error()));
    }

    job_process::SpawnOptions options;
    options.program = interpreter;
    // -E makes Python ignore PYTHONPATH and the other PYTHON* variables, so the user's shell
    // settings cannot change which modules load.
    options.args = {"-E", "-m", "tirn.serve", "--run", run, "--host", "127.0.0.1", "--port", std::to_string(*port)};
    options.work_dir = *work;
    // Passed by environment because command-line arguments show up in process listings.
    options.env = {{"TIRN_API_KEY", *key}};
    options.stdin_mode = job_process::Stdio::null;
    options.stdout_fd = log->get();
    options.stderr_fd = log->get();
    // A group of its own lets one kill reach the server and its workers but not this app.
    options.new_process_group = true;
    auto child = job_process::spawn_process(options);
    if (!child) {
        fs::remove_all(*work, ec);
        return fail("could not start Tirn: " + io_error_text(child.error()));
    }
    {
        // A stop that comes before this point finds `running` false and kills nothing;
        // wait_until_ready catches it through stops_pending.
        auto record = state.process->lock_anyway();
        record->running = true;
        record->pid = static_cast<std::uint32_t>(child->pid());
    }
    return DecisionServerPtr(new DecisionServer{std::move(*key), interpreter, run, std::move(*work), state.process,
                                                std::move(*child), *port});
}

// Polls until the server answers its model list.
Status wait_until_ready(TirnPythonState& state, DecisionServer& server, const fs::path& log_path) {
    const DecisionServerTimings timings = decision_server_timings();
    const auto started = Clock::now();
    for (;;) {
        if (state.stops_pending.load() > 0) {
            // A stop came before the record ran this child: end it here.
            auto record = server.process->lock_anyway();
            if (!server.child.reaped()) {
                job_process::kill_process_group(server.child.pid());
                (void)server.child.wait();
            }
            record->running = false;
        }
        // Checked before each request, so a crash is reported with its last log lines instead of
        // using up the deadline. A child ended by the stop above leaves this way too.
        if (!decision_server_running(server)) {
            auto status = server.child.wait();
            return fail("Tirn stopped while starting (" + (status ? exit_status_text(*status) : std::string()) +
                        "):\n" + log_tail(log_path, 12));
        }
        // Looked at only between requests, so the wait can run over by one request and one pause:
        // with the defaults, about 2,700 + 5 + 0.5 = 2,705.5 s.
        if (Clock::now() - started > timings.ready_deadline)
            return fail("Tirn did not start in time:\n" + log_tail(log_path, 12));
        auto reply = loopback_request(server.port, "/v1/models", server.api_key, nullptr, timings.ready_request_limit);
        // `refused` means the listener failed the ownership check, not that the port is closed. A
        // closed port, a timeout or a status such as 503 just leads to another try.
        if (!reply && reply.error().refused) return fail(refusal_text(reply.error()));
        if (reply && reply->status >= 200 && reply->status < 300) {
            log::info(k_log, "tirn-python: {} ready on port {} after {}", server.run, server.port,
                      short_duration(Clock::now() - started));
            return {};
        }
        std::this_thread::sleep_for(timings.poll_interval);
    }
}

Result<json::Json> ask(const DecisionServer& server, const json::Json& request) {
    const std::string body = request.dump();
    // `body` is a named local because curl reads it in place during the call and makes no copy.
    auto reply = loopback_request(server.port, "/v1/systemone", server.api_key, &body,
                                  decision_server_timings().answer_limit);
    if (!reply) {
        if (reply.error().refused) return fail(refusal_text(reply.error()));
        if (!reply.error().got_status) return fail("Tirn did not answer: " + reply.error().message);
        return fail("Tirn's answer: " + reply.error().message);
    }
    json::Json answer;
    // Parsing precedes the status check, so an error reply whose body is not JSON is reported with
    // the parser's message.
    try {
        answer = json::Json::parse(reply->body);
    } catch (const json::Json::exception& e) {
        return fail(std::string("Tirn's answer: ") + e.what());
    }
    if (reply->status >= 200 && reply->status < 300) {
        if (answer.is_object() && answer.contains("answers")) return answer["answers"];
        return answer;
    }
    // A 422 with {"detail":"no text"} ends in (422 Unprocessable Entity): "no text", the quotes
    // coming from dump(). A body without that member is shown whole.
    const json::Json& detail = answer.is_object() && answer.contains("detail") ? answer["detail"] : answer;
    return fail("Tirn refused the request (" + status_text(reply->status) + "): " + detail.dump());
}

}  // namespace

// Defined here because delete needs the full type, which the header only declares. The stop comes
// first, as it still reads the pid and the folder.
void DecisionServerDeleter::operator()(DecisionServer* server) const {
    stop_decision_server(*server);
    delete server;
}

// Later waits see the new values; a readiness wait already begun keeps its own copy.
void test_set_decision_server_timings(const DecisionServerTimings& timings) {
    std::lock_guard lock(g_timings_mutex);
    g_timings = timings;
}

DecisionServerTimings decision_server_timings() {
    std::lock_guard lock(g_timings_mutex);
    return g_timings;
}

std::string log_tail(const fs::path& path, std::size_t count) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    const std::string text = decode_utf8_lossy(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
    std::vector<std::string_view> lines;
    std::string_view rest = text;
    // A final newline ends the last line and adds no empty one. For "a\nb\n" and a count of 1 the
    // lines are a and b, `first` is 1 and the result is "b".
    while (!rest.empty()) {
        const std::size_t nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    }
    const std::size_t first = lines.size() > count ? lines.size() - count : 0;
    std::string out;
    for (std::size_t i = first; i < lines.size(); ++i) {
        if (i > first) out += '\n';
        out += lines[i];
    }
    return out;
}

std::string exit_status_text(int status) {
    if (WIFEXITED(status)) return "exit status: " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) {
        const int sig = WTERMSIG(status);
        // Null for a signal without a name, which then shows as a bare number. Signal 11 with a
        // core dump gives "signal: 11 (SIGSEGV) (core dumped)".
        const char* name = sigabbrev_np(sig);
        std::string out = "signal: " + std::to_string(sig) + (name ? " (SIG" + std::string(name) + ")" : "");
        if (WCOREDUMP(status)) out += " (core dumped)";
        return out;
    }
    return "unrecognised wait status: " + std::to_string(status);
}

Result<json::Json> decide_with_decision_server(const shell::AppHandle& app, TirnPythonState& state,
                                               const fs::path& interpreter, const std::string& run,
                                               const json::Json& request) {
    // Held until the answer is in, so requests run one after another and no other call can replace
    // the server midway.
    std::lock_guard lock(state.server_mutex);
    DecisionServerPtr& slot = state.server;
    // The running check comes last, as it may reap the child. On a mismatch the old server is
    // dropped before the new one starts, so the two do not run side by side.
    if (!(slot && python::same_path(slot->interpreter, interpreter) && slot->run == run && decision_server_running(*slot))) {
        slot.reset();
        fs::path log_path;
        auto started = start_decision_server(app, state, interpreter, run, log_path);
        if (!started) return fail(std::move(started.error()));
        // The slot is filled only once the server is ready. On failure `started` still owns it,
        // and its deleter kills the child on return.
        if (auto ready = wait_until_ready(state, **started, log_path); !ready) return fail(std::move(ready.error()));
        slot = std::move(*started);
    }
    return ask(*slot, request);
}

void stop_tirn_python(TirnPythonState& state) {
    // Raised before the kill, so a start that records its child just afterwards still sees a stop
    // pending. It is a counter because, of two overlapping stops, the first to finish would clear
    // a plain flag for both.
    state.stops_pending.fetch_add(1);
    {
        // This lock must be let go before server_mutex is taken below. Killing the server also
        // cuts short a decide call that is waiting on it, which then frees server_mutex.
        auto record = state.process->lock_anyway();
        if (record->running) job_process::kill_process_group(static_cast<std::int32_t>(record->pid));
    }
    {
        std::lock_guard lock(state.server_mutex);
        state.server.reset();
    }
    state.stops_pending.fetch_sub(1);
}

void stop_tirn_python_at_exit(TirnPythonState& state) {
    // A decide call can hold this lock for up to 600 s by default while it waits for an answer,
    // too long for an exit.
    std::unique_lock lock(state.server_mutex, std::try_to_lock);
    if (lock.owns_lock()) {
        state.server.reset();
        return;
    }
    auto record = state.process->lock_anyway();
    // Holding the record keeps the child from being reaped, and its pid from being reused, during
    // the kill.
    if (record->running) job_process::kill_process_group(static_cast<std::int32_t>(record->pid));
}

}  // namespace quill::local_ai::decision_python
