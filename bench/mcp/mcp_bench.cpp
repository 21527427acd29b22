// Benchmarks of the local servers, each against a baseline in the same run:
//   - MCP POST round trips per second through the frame (access check,
//     session bookkeeping, the page round trip with an instant page) against
//     a bare Beast handler that answers directly, both driven by wrk;
//   - a 50 MiB file sent through the plugin bridge as a chunked upload
//     against one asset.put of the same file: time and the server's peak
//     memory.
// Prints "name: value unit" and "name ratio: X" lines.
//   mcp_bench [seconds per wrk run, default 5]
// QUILL_BENCH_UPLOAD_ONLY=1 skips the wrk part, QUILL_BENCH_MCP_ONLY=1 the
// uploads; QUILL_BENCH_TRACE=1 prints the time of each upload request to
// stderr.
#include <fcntl.h>
#include <malloc.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <curl/curl.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bare_beast.hpp"
#include "headless_app.hpp"
#include "local_server/pending.hpp"
#include "mcp/mcp_server.hpp"
#include "mcp/mcp_state.hpp"
#include "plugin_bridge/bridge_server.hpp"
#include "plugin_bridge/plugin_bridge_state.hpp"
#include "report.hpp"

extern char** environ;

namespace {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::size_t k_upload_size = 50 * 1024 * 1024;
// The id 7 is the same in the call and the canned answer, so the reply fits its request without
// the page parsing anything. The call text is also pasted into a single-quoted Lua string later,
// so it must hold no apostrophe or backslash.
const std::string k_tools_call = R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"echo","arguments":{"text":"hello"}}})";
const std::string k_tools_answer = R"({"jsonrpc":"2.0","id":7,"result":{"content":[{"type":"text","text":"hello"}]}})";

// Finds the line of /proc/self/status that starts with the given label and returns its number in
// KiB, or 0 if no line matches. The label must include the colon; stoull then skips the blanks
// before the number and stops at the unit, so "VmRSS:    2048 kB" gives 2048.
std::uint64_t status_kib(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(field, 0) == 0) return std::stoull(line.substr(std::strlen(field)));
    return 0;
}

// ----- the page: answers at once -----------------------------------------------

class InstantPage : public shell::Events {
public:
    // Both pointers are borrowed and must be set before the servers start, because emit_all
    // dereferences them without a check.
    quill::mcp::McpState* mcp = nullptr;
    quill::plugin_bridge::PluginBridgeState* bridge = nullptr;
    // Length of the base64 text in the last large bridge request. It is atomic because the event
    // may be delivered on another thread than the one in measure_upload that resets and reads it.
    std::atomic<std::size_t> last_upload_data{0};

    // Plays the page's part inside the emit itself: it picks a canned reply by event name and
    // hands it back under the request's id, which is what completes the waiting HTTP request.
    // Other events are accepted and dropped.
    bool emit_all(std::string_view event, const shell::Json& payload) override {
        if (event == "mcp://request") {
            const std::string& body = payload["body"].get_ref<const std::string&>();
            // A plain text search keeps the page's cost small. It tells the one handshake from the
            // tools calls, whose text does not contain the quoted word; the handshake's reply
            // carries id 1, as main sends it.
            const bool init = body.find("\"initialize\"") != std::string::npos;
            quill::local_server::answer_pending(mcp->frame.pending, mcp->frame.pending_lock,
                                                payload["id"].get_ref<const std::string&>(),
                                                init ? R"({"jsonrpc":"2.0","id":1,"result":{}})" : k_tools_answer);
        } else if (event == "plugins://request") {
            const std::string& body = payload["body"].get_ref<const std::string&>();
            std::string reply = R"({"ok":true})";
            // Size alone separates requests that carry file data from the short hello, begin and
            // end messages, so no JSON is parsed here and parsing adds nothing to the measured
            // time or memory.
            if (body.size() > 1024) {
                // The page would decode and store the file; here its size is checked.
                const auto at = body.find("\"data\":\"");
                // The searched key text is 8 characters long, so the value starts at at + 8.
                // Base64 has no quote character, hence the next quote closes the value and end -
                // at - 8 is its length.
                const auto end = body.find('"', at + 8);
                last_upload_data = end - at - 8;
                if (std::getenv("QUILL_BENCH_TRACE"))
                    std::fprintf(stderr, "page got the upload: rss %llu KiB, peak %llu KiB\n",
                                 static_cast<unsigned long long>(status_kib("VmRSS:")),
                                 static_cast<unsigned long long>(status_kib("VmHWM:")));
                reply = R"({"ok":true,"stored":true})";
            }
            quill::plugin_bridge::answer_bridge_request(*bridge, payload["id"].get_ref<const std::string&>(), std::move(reply));
        }
        return true;
    }
    bool emit_to(std::string_view, std::string_view, const shell::Json&) override { return true; }
};

// The application's main loop, as far as the servers see it: work posted
// from any thread runs in order on one thread of its own, everything queued
// so far in one turn. (The headless double runs such work at once on the
// posting thread, which the application never does.)
class MainLoop {
public:
    // The thread starts here and uses the mutex, condition and queue at once, so thread_ has to
    // stay the last member: members are built in declaration order.
    MainLoop() : thread_([this] { run(); }) {}
    // Tasks queued before the stop still run, since the loop returns only once the queue is empty;
    // the join waits for them.
    ~MainLoop() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_one();
        thread_.join();
    }
    void post(std::function<void()> task) {
        {
            std::lock_guard lock(mutex_);
            queue_.push_back(std::move(task));
        }
        wake_.notify_one();
    }

private:
    void run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
            // Reached with an empty queue only when stopping, because the wait ends for either
            // reason.
            if (queue_.empty()) return;
            std::vector<std::function<void()>> turn;
            // Taking the whole queue in one swap lets the tasks run without the lock. A task may
            // therefore post again without deadlock; its new task runs in the next turn.
            turn.swap(queue_);
            lock.unlock();
            for (auto& task : turn) task();
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::vector<std::function<void()>> queue_;  // guarded by mutex_
    bool stopping_ = false;                     // guarded by mutex_
    std::thread thread_;
};

// The headless application with its events sent to the instant page and its main-thread work sent
// to a real loop thread. Since main_loop is declared after page it is destroyed first, so its last
// tasks still find the page alive.
class BenchApp : public shell::testing::HeadlessApp {
public:
    using HeadlessApp::HeadlessApp;
    shell::Events& events() override { return page; }
    void run_on_main_thread(std::function<void()> task) override { main_loop.post(std::move(task)); }
    InstantPage page;
    MainLoop main_loop;
};

// ----- small process helpers ---------------------------------------------------

std::string run_and_read(const std::vector<std::string>& argv, int* exit_code = nullptr) {
    // Runs a program found through PATH, waits for it and returns all it wrote to standard output;
    // its standard error stays that of this process. The exit code is -1 if the program could not
    // be started or was ended by a signal. If the pipe cannot be made, the result is empty and
    // exit_code is left as it was.
    int fds[2];
    // Close-on-exec keeps both pipe ends out of the child; the dup2 onto descriptor 1 makes a copy
    // without that flag, so only standard output survives the exec. The parent must close its own
    // write end after the spawn, or the read loop below would never see the end of the output.
    if (::pipe2(fds, O_CLOEXEC) != 0) return {};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    std::string out;
    char buf[4096];
    // Reads to the end before waiting: a child that fills the pipe would otherwise block on its
    // write while this process blocks in waitpid.
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    if (rc == 0) ::waitpid(pid, &status, 0);
    if (exit_code) *exit_code = rc == 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return out;
}

// Lets go of freed memory and restarts the peak-RSS count from now.
std::uint64_t reset_peak() {
    ::malloc_trim(0);
    // On Linux, writing 5 to this file sets the peak (VmHWM) back to the current resident size.
    // The temporary stream is flushed and closed at the end of the statement, so the reading below
    // comes after the reset.
    std::ofstream("/proc/self/clear_refs") << "5";
    return status_kib("VmRSS:");
}

// ----- wrk ---------------------------------------------------------------------

// This process's processor time so far (user and system), in seconds.
double process_cpu_seconds() {
    // RUSAGE_SELF covers all threads of this process but no children, so wrk's own processor time
    // is left out while both servers, which run in here, are counted.
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    auto sec = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return sec(u.ru_utime) + sec(u.ru_stime);
}

struct WrkRun {
    double requests_per_second = 0;
    double server_cpu_us = 0;  // this process's processor time per request
};

// Drives one server with wrk and reads the figures from its text summary. The processor time is
// the difference over the whole wrk run, so only one server may be under load at a time. A failed
// run is reported and gives zeros.
WrkRun wrk_run(std::uint16_t port, const fs::path& script, int seconds) {
    const double cpu_before = process_cpu_seconds();
    int code = 0;
    const std::string out = run_and_read({"wrk", "-t2", "-c16", "-d" + std::to_string(seconds) + "s", "-s",
                                          script.string(), "http://127.0.0.1:" + std::to_string(port) + "/"},
                                         &code);
    // The figure after a label of wrk's summary, or none.
    auto after = [&](std::string_view label) -> std::optional<std::string> {
        // An absent label gives nothing, while a label without a number after it gives an empty
        // string; the caller checks for both before converting.
        const auto at = out.find(label);
        if (at == std::string::npos) return std::nullopt;
        std::size_t i = at + label.size();
        while (i < out.size() && out[i] == ' ') ++i;
        std::size_t j = i;
        while (j < out.size() && (std::isdigit(static_cast<unsigned char>(out[j])) || out[j] == '.')) ++j;
        return out.substr(i, j - i);
    };
    if (auto failed = after("Non-2xx or 3xx responses:"))
        std::cerr << "wrk saw " << *failed << " failed responses on port " << port << "\n";
    const auto rps = after("Requests/sec:");
    const double cpu = process_cpu_seconds() - cpu_before;
    if (code != 0 || !rps || rps->empty()) {
        std::cerr << "wrk failed:\n" << out;
        return {};
    }
    WrkRun r;
    r.requests_per_second = std::stod(*rps);
    // "<n> requests in <t>s": the count stands before its label.
    if (const auto at = out.find(" requests in "); at != std::string::npos) {
        // Walks back over the digits before the label. With "150000 requests in 5.01s" and 3 s of
        // processor time, n is 150000 and the cost is 3 / 150000 * 1e6 = 20 us per request.
        std::size_t i = at;
        while (i > 0 && std::isdigit(static_cast<unsigned char>(out[i - 1]))) --i;
        const double n = std::stod(out.substr(i, at - i));
        if (n > 0) r.server_cpu_us = cpu / n * 1e6;
    }
    return r;
}

// ----- the upload client (this program again, in a child process) ------------

struct Posted {
    long status = 0;
    std::string body;
    std::string session;
};

std::size_t collect(char* p, std::size_t size, std::size_t n, void* to) {
    static_cast<std::string*>(to)->append(p, size * n);
    // libcurl takes a returned count other than the one it passed as an error and aborts the
    // transfer, so both callbacks report everything as used, header lines of no interest included.
    return size * n;
}

std::size_t session_header(char* p, std::size_t size, std::size_t n, void* to) {
    std::string_view line(p, size * n);
    constexpr std::string_view k = "x-quillmark-session: ";
    // Header names are case-insensitive, and libcurl's line is not null-terminated, so the length
    // is checked first and the comparison is bounded by it.
    if (line.size() > k.size() && strncasecmp(line.data(), k.data(), k.size()) == 0) {
        std::string v(line.substr(k.size()));
        while (!v.empty() && (v.back() == '\r' || v.back() == '\n')) v.pop_back();
        *static_cast<std::string*>(to) = v;
    }
    return size * n;
}

// Sends one JSON request and gathers status, body and session header. The options stay set on the
// handle, so each call sets all of them again, above all the pointers into its own result. Reusing
// one handle lets libcurl keep the connection open between posts.
Posted post(CURL* curl, const std::string& url, const std::string& token, const std::string& session,
            const std::string& body) {
    Posted r;
    curl_slist* headers = nullptr;
    headers = curl_slist_append(headers, ("Authorization: Bearer " + token).c_str());
    headers = curl_slist_append(headers, "Content-Type: application/json");
    // An empty Expect header stops libcurl from announcing a large body with "Expect:
    // 100-continue" and waiting for the go-ahead, which would add to the measured time.
    headers = curl_slist_append(headers, "Expect:");
    if (!session.empty()) headers = curl_slist_append(headers, ("x-quillmark-session: " + session).c_str());
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    // libcurl does not copy this data, so body must outlive the transfer; the explicit size below
    // saves it from searching for the terminator.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &r.body);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, session_header);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &r.session);
    const auto t0 = Clock::now();
    if (curl_easy_perform(curl) == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &r.status);
    if (std::getenv("QUILL_BENCH_TRACE"))
        std::fprintf(stderr, "post %zu bytes: %.1f ms\n", body.size(),
                     std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    curl_slist_free_all(headers);
    return r;
}

std::string base64(const char* data, std::size_t n) {
    // Every started group of 3 bytes gives 4 characters: 5 bytes give 4 * (7 / 3) = 8.
    // EVP_EncodeBlock also writes a null after them, which lands on the string's own terminator.
    std::string out(4 * ((n + 2) / 3), '\0');
    EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(data),
                    static_cast<int>(n));
    return out;
}

// Sends the file "chunked" or as one "single" asset.put; prints the time.
int upload_client(const std::string& mode, const std::string& port, const std::string& token, const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    curl_global_init(CURL_GLOBAL_DEFAULT);
    CURL* curl = curl_easy_init();
    const std::string url = "http://127.0.0.1:" + port + "/v1/rpc";
    // The file is already in memory, so disk reading is not timed, but the hello, the base64
    // encoding and all posts are, in both modes.
    const auto start = Clock::now();
    const Posted hello = post(curl, url, token, "", R"({"type":"hello","plugin":{"name":"bench"}})");
    // Each step that can fail has its own exit code, 2 to 6, which the parent prints to show how
    // far the client came.
    if (hello.status != 200) return 2;
    const std::string& session = hello.session;
    if (mode == "single") {
        std::string body = R"({"type":"asset.put","hash":"h","name":"f.bin","mime":"application/octet-stream","data":")";
        body += base64(bytes.data(), bytes.size());
        body += "\"}";
        if (post(curl, url, token, session, body).status != 200) return 3;
    } else {
        const Posted begin = post(curl, url, token, session,
                                  R"({"type":"asset.put.begin","hash":"h","size":)" + std::to_string(bytes.size()) + "}");
        if (begin.status != 200) return 4;
        const auto reply = nlohmann::json::parse(begin.body);
        const std::string id = reply["uploadId"];
        // The server decides chunk size and count; the client only follows them.
        const std::size_t chunk = reply["chunkSize"], count = reply["chunks"];
        for (std::size_t i = 0; i < count; ++i) {
            // The last chunk is cut to what is left: chunks of 20 MiB would split the 50 MiB file
            // into 20, 20 and 10.
            const std::size_t off = i * chunk, n = std::min(chunk, bytes.size() - off);
            std::string body = R"({"type":"asset.put.chunk","uploadId":")" + id + R"(","index":)" + std::to_string(i) +
                               R"(,"data":")";
            body += base64(bytes.data() + off, n);
            body += "\"}";
            if (post(curl, url, token, session, body).status != 200) return 5;
        }
        if (post(curl, url, token, session, R"({"type":"asset.put.end","uploadId":")" + id + "\"}").status != 200)
            return 6;
    }
    const auto ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    // The parent parses standard output as this one number, so nothing else may be printed there;
    // the trace lines go to stderr.
    std::printf("%.1f\n", ms);
    curl_easy_cleanup(curl);
    return 0;
}

// Client time in milliseconds and the rise of this process's peak memory over its level just
// before the upload; both stay 0 if the upload failed.
struct UploadRun {
    double ms = 0;
    double growth_mib = 0;
};

// The client runs as a child process so that its copies of the file and the base64 text do not
// count in the server's memory. What is measured is this whole process, page included.
UploadRun measure_upload(const std::string& mode, std::uint16_t port, const std::string& token, const fs::path& file,
                         InstantPage& page) {
    // Cleared so that the figure of an earlier upload cannot pass for this one.
    page.last_upload_data = 0;
    const std::uint64_t base_kib = reset_peak();
    int code = 0;
    const std::string out =
        run_and_read({"/proc/self/exe", "--upload-client", mode, std::to_string(port), token, file.string()}, &code);
    UploadRun r;
    // The page must have received the entire file in one request, in chunked mode too: 52428800
    // bytes give 4 * 17476267 = 69905068 characters. A lone chunk reaching the page would fail
    // this check.
    if (code != 0 || page.last_upload_data != 4 * ((k_upload_size + 2) / 3)) {
        std::cerr << mode << " upload failed (client exit " << code << ", data " << page.last_upload_data << ")\n";
        return r;
    }
    r.ms = std::stod(out);
    r.growth_mib = static_cast<double>(status_kib("VmHWM:") - base_kib) / 1024.0;
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    // Must come before anything else: in the child this program is only the client and must not
    // start servers. The six arguments are the program, the flag, mode, port, token and file.
    if (argc == 6 && std::string(argv[1]) == "--upload-client") return upload_client(argv[2], argv[3], argv[4], argv[5]);
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 5;

    const fs::path root = fs::temp_directory_path() / ("quill-mcp-bench-" + std::to_string(::getpid()));
    fs::create_directories(root);
    BenchApp app(root);
    auto& mcp = app.manage(std::make_shared<quill::mcp::McpState>());
    auto& bridge = app.manage(std::make_shared<quill::plugin_bridge::PluginBridgeState>());
    *bridge.chunks.lock_or_panic("bench") = true;
    // Set before either server starts, since the first request already makes the page use them.
    app.page.mcp = &mcp;
    app.page.bridge = &bridge;

    // MCP round trips, with a session as a real client sends them.
    auto info = quill::mcp::start_mcp_server(app);
    if (!info) {
        std::cerr << info.error() << "\n";
        return 1;
    }
    const std::string token = *info->token;
    // Filled by the header callback of the initialize request below. The load script then sends it
    // with each call, so the timed requests belong to an open session.
    std::string session;
    {
        CURL* curl = curl_easy_init();
        curl_slist* headers = curl_slist_append(nullptr, ("Authorization: Bearer " + token).c_str());
        std::string body = R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"clientInfo":{"name":"wrk"}}})";
        std::string sink;
        std::string url = "http://127.0.0.1:" + std::to_string(*info->port) + "/";
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
        // The plus turns the lambda into a plain function pointer; curl_easy_setopt takes variable
        // arguments and would otherwise be handed the closure object.
        curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, +[](char* p, std::size_t s, std::size_t n, void* to) {
            std::string_view line(p, s * n);
            if (line.size() > 16 && strncasecmp(line.data(), "mcp-session-id: ", 16) == 0) {
                std::string v(line.substr(16));
                while (!v.empty() && (v.back() == '\r' || v.back() == '\n')) v.pop_back();
                *static_cast<std::string*>(to) = v;
            }
            return s * n;
        });
        curl_easy_setopt(curl, CURLOPT_HEADERDATA, &session);
        curl_easy_perform(curl);
        curl_slist_free_all(headers);
        curl_easy_cleanup(curl);
    }
    const fs::path script = root / "post.lua";
    {
        // The inner block closes the script before wrk reads it. Both servers are driven with this
        // same script, so the bare one receives the same headers and body.
        std::ofstream lua(script);
        lua << "wrk.method = \"POST\"\n"
            << "wrk.body = '" << k_tools_call << "'\n"
            << "wrk.headers[\"Content-Type\"] = \"application/json\"\n"
            << "wrk.headers[\"Authorization\"] = \"Bearer " << token << "\"\n"
            << "wrk.headers[\"mcp-session-id\"] = \"" << session << "\"\n";
    }
    const std::uint16_t bare = quill::bench::start_bare_beast(k_tools_answer);
    if (!std::getenv("QUILL_BENCH_UPLOAD_ONLY")) {
        wrk_run(*info->port, script, 1);  // warm both up
        wrk_run(bare, script, 1);
    }
    // Rounds of frame then bare, so that a change in the machine's load
    // falls on both sides; the medians are printed, and the spread of the
    // rounds' ratios.
    const bool skip_wrk = std::getenv("QUILL_BENCH_UPLOAD_ONLY") != nullptr;
    // With no rounds all the vectors stay empty, and the wrk figures below come out as 0.
    const int rounds = skip_wrk ? 0 : 5;
    std::vector<double> frame_rps, bare_rps, ratios, frame_cpu, bare_cpu;
    for (int i = 0; i < rounds; ++i) {
        const WrkRun f = wrk_run(*info->port, script, seconds);
        const WrkRun b = wrk_run(bare, script, seconds);
        frame_rps.push_back(f.requests_per_second);
        bare_rps.push_back(b.requests_per_second);
        frame_cpu.push_back(f.server_cpu_us);
        bare_cpu.push_back(b.server_cpu_us);
        // The ratio is formed within each round, so its median can differ from the ratio of the
        // medians. Frame rates 100, 200, 300 against 200, 200, 400 give ratios 0.5, 1 and 0.75,
        // median 0.75, while both medians are 200. A failed bare run counts as 0 instead of
        // dividing by zero.
        ratios.push_back(b.requests_per_second > 0 ? f.requests_per_second / b.requests_per_second : 0.0);
    }
    // Sorts a copy, so the rounds keep their order in the caller. For five rounds it takes index
    // 2, the middle one.
    auto median = [](std::vector<double> v) {
        if (v.empty()) return 0.0;
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    std::printf("mcp post through frame: %.0f requests/s\n", median(frame_rps));
    std::printf("mcp post bare beast: %.0f requests/s\n", median(bare_rps));
    std::printf("baseline command: wrk -t2 -c16 -d%ds -s %s against a bare Beast server answering the same body"
                " (bench/mcp/bare_beast.cpp)\n",
                seconds, script.string().c_str());
    quill::bench::print_ratio_line("mcp post through frame vs bare beast", median(ratios), "above 1: ours is faster",
                                   median(frame_rps), median(bare_rps), "requests/s");
    std::printf("mcp post through frame server cpu: %.1f us/request\n", median(frame_cpu));
    std::printf("mcp post bare beast server cpu: %.1f us/request\n", median(bare_cpu));
    if (!ratios.empty())
        std::printf("mcp post ratio spread: %.2f-%.2f over %d rounds\n", *std::min_element(ratios.begin(), ratios.end()),
                    *std::max_element(ratios.begin(), ratios.end()), rounds);
    quill::mcp::stop_mcp_server(app);
    if (std::getenv("QUILL_BENCH_MCP_ONLY")) {
        // _Exit neither flushes stdio nor runs destructors, so printed lines still in the buffer
        // would be lost without this.
        std::fflush(stdout);
        std::_Exit(0);
    }

    // 50 MiB through the bridge, chunked and in one piece.
    const fs::path file = root / "upload.bin";
    {
        // A fixed seed gives the same file in every run. Each draw fills 8 bytes, and the size is
        // a multiple of 8, so no tail stays zero. The block frees this 50 MiB buffer before the
        // memory of the uploads is measured.
        std::mt19937_64 rng(11);
        std::string bytes(k_upload_size, '\0');
        for (std::size_t i = 0; i + 8 <= bytes.size(); i += 8) {
            const auto v = rng();
            std::memcpy(bytes.data() + i, &v, 8);
        }
        std::ofstream(file, std::ios::binary) << bytes;
    }
    auto binfo = quill::plugin_bridge::start_plugin_bridge(app);
    if (!binfo) {
        std::cerr << binfo.error() << "\n";
        return 1;
    }
    // The two uploads run one after the other against the same bridge, each from a new client with
    // its own hello; measure_upload takes a new memory baseline for each.
    const UploadRun single = measure_upload("single", *binfo->port, *binfo->token, file, app.page);
    const UploadRun chunked = measure_upload("chunked", *binfo->port, *binfo->token, file, app.page);
    quill::plugin_bridge::stop_plugin_bridge(app);
    std::printf("upload 50 MiB one asset.put: %.0f ms\n", single.ms);
    std::printf("upload 50 MiB chunked: %.0f ms\n", chunked.ms);
    quill::bench::print_time_ratio("upload 50 MiB chunked vs one asset.put", chunked.ms, single.ms, "ms");
    std::printf("upload 50 MiB one asset.put server peak memory: %.0f MiB\n", single.growth_mib);
    std::printf("upload 50 MiB chunked server peak memory: %.0f MiB\n", chunked.growth_mib);
    quill::bench::print_share_ratio("upload 50 MiB chunked vs one asset.put, server peak", chunked.growth_mib,
                                    single.growth_mib, "MiB", "memory");
    // With an error code, a file that cannot be removed does not throw and the results are still
    // flushed.
    std::error_code ec;
    fs::remove_all(root, ec);
    std::fflush(stdout);
    std::_Exit(0);  // background tasks of the stopped servers may still hold timers
}
