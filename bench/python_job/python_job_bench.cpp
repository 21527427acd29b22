// Python jobs through the whole run (request decoding, the job folder, the
// model check, the job module and script written, the job process with its
// watchdog and progress reader, the output read back, the folder removed)
// against the plain baselines, side by side in one run, on Debian's
// /usr/bin/python3. Prints:
//   job_start_to_reply: <ms> ms (median of N)
//   direct_python: <ms> ms (the same interpreter on the same script, started directly)
//   job_start_to_reply ratio: <direct/job> (above 1: ours is faster; ...)
//   job_1gib: <MB/s> MB/s (input in, output back, over the run's time)
//   cp_1gib: <MB/s> MB/s
//   job_1gib ratio: <job/cp> (above 1: ours is faster; ...)
//   job peak rss: <MiB> MiB (the back end, with the request read as its
//     pieces arrive, as the IPC layer hands a large body on, and the reply
//     read back a piece at a time, as the page fetches it)
//   job python peak rss: <MiB> MiB
//   cp peak rss: <MiB> MiB
//   job peak rss ratio: <(back end growth + Python) / cp> (ours / baseline memory; ...)
// Arguments: [rounds] [bytes] (defaults 20 and 1 GiB).
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/file_bytes.hpp"
#include "core/piece_queue.hpp"
#include "core/sha256.hpp"
#include "headless_app.hpp"
#include "local_ai/local_ai_state.hpp"
#include "piece_sender.hpp"
#include "python/interpreter_search.hpp"
#include "python_job/job_run.hpp"
#include "python_job/job_scripts.hpp"
#include "python_job/model_folder.hpp"
#include "python_job/model_manifest.hpp"
#include "report.hpp"
#include "shell/ipc_protocol.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace quill;

const char* const k_python = "/usr/bin/python3";

// Writes only its output: what is left of a job is the frame around it.
const std::string k_tiny_script =
    "from quillmark_job import job_file, parser, write_output\n"
    "args = parser('bench').parse_args()\n"
    "write_output(job_file(args, 'result.png'), b'ok')\n";

// Streams the input into the output, whole or not at all, and leaves its
// own peak memory (VmHWM belongs to the program after exec; the rusage
// figures of a child started by posix_spawn include the parent's peak) and
// how long its copy took beside the job folder.
const std::string k_copy_script =
    "import os, shutil, time\n"
    "from quillmark_job import job_file, parser\n"
    "args = parser('bench').parse_args()\n"
    "start = time.monotonic()\n"
    "out = job_file(args, 'rig.bin')\n"
    "with open(job_file(args, 'mesh.bin'), 'rb') as src, open(out + '.part', 'wb') as dst:\n"
    "    shutil.copyfileobj(src, dst, 1 << 20)\n"
    "os.replace(out + '.part', out)\n"
    "took = time.monotonic() - start\n"
    "hwm = [l.split()[1] for l in open('/proc/self/status') if l.startswith('VmHWM:')][0]\n"
    "beside = os.path.dirname(os.path.abspath(args.job))\n"
    "open(os.path.join(beside, 'python-hwm-kib'), 'w').write(hwm)\n"
    "open(os.path.join(beside, 'python-copy-seconds'), 'w').write(repr(took))\n";

// Reads the reply back as the page fetches it, a piece at a time; whether
// every byte is 0x5a. A piece is all 0x5a when its first byte is and memcmp
// finds it equal to itself shifted by one byte: a byte-at-a-time check cost
// more than the read itself, work that only this side of the comparison
// did, and a pattern buffer would count against the back end's memory.
bool reply_is_pattern(const FileBytes& reply) {
    for (std::uint64_t at = 0; at < reply.size; at += shell::ipc::k_reply_piece) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(shell::ipc::k_reply_piece, reply.size - at));
        auto piece = read_file_bytes(reply, at, n);
        if (!piece || piece->size() != n || (*piece)[0] != 0x5a) return false;
        if (std::memcmp(piece->data(), piece->data() + 1, n - 1) != 0) return false;
    }
    return true;
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}
long max_rss_kib(int who) {
    rusage usage{};
    ::getrusage(who, &usage);
    return usage.ru_maxrss;
}

void write_file(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// Runs argv to its end; its wall time, and its peak RSS in KiB.
std::pair<Clock::duration, long> run_direct(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const auto start = Clock::now();
    pid_t pid = 0;
    if (::posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) {
        std::fprintf(stderr, "could not start %s\n", args[0]);
        std::exit(1);
    }
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    const auto took = Clock::now() - start;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "%s failed\n", args[0]);
        std::exit(1);
    }
    return {took, usage.ru_maxrss};
}

// The length and the header of a request with one input of `bytes`.
std::vector<std::uint8_t> job_request_head(std::uint64_t token, const std::string& runner, const std::string& input,
                                           std::uint64_t bytes, const fs::path& python) {
    json::Json header = {{"token", token},
                         {"interpreter", python.string()},
                         {"runner", runner},
                         {"inputs", {{{"name", input}, {"bytes", bytes}}}}};
    return python_job::encode_job_request(header.dump(), {});
}

// Runs the job on a request with one input of `bytes` of 0x5a, sent as the
// shell hands a page's large body on: in the IPC layer's pieces, from
// another thread, each made afresh as the shell reads it from WebKit, at the
// reader's pace. How long the run took (request to reply) and the reply's
// reading back; none when it did not come back whole and the same.
struct BigJobTimes {
    Clock::duration run{};
    Clock::duration reply{};
};
std::optional<BigJobTimes> big_job(shell::testing::HeadlessApp& app, python_job::PythonJobState& state,
                                   std::uint64_t token, std::uint64_t bytes, const fs::path& python) {
    const std::vector<std::uint8_t> head = job_request_head(token, "unirig", "mesh.bin", bytes, python);
    const std::uint64_t size = head.size() + bytes;
    auto body = std::make_shared<PieceQueue>(size, shell::ipc::k_body_piece, shell::ipc::k_body_room,
                                             std::chrono::seconds(30));
    quill::testing::PieceSender sender(body, [&](std::uint64_t index) {
        const std::uint64_t from = index * shell::ipc::k_body_piece;
        Bytes piece(static_cast<std::size_t>(std::min<std::uint64_t>(shell::ipc::k_body_piece, size - from)), 0x5a);
        if (from < head.size())
            std::copy(head.begin() + static_cast<std::ptrdiff_t>(from),
                      head.begin() + static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(head.size(), from + piece.size())),
                      piece.begin());
        return piece;
    });
    const auto start = Clock::now();
    auto reply = python_job::run_python_job_request(app, state, *body);
    body.reset();
    const auto ran = Clock::now();
    const bool same = reply && reply->size == bytes && reply_is_pattern(*reply);
    const auto read = Clock::now();
    if (!same || sender.refusal()) {
        std::fprintf(stderr, "big job failed: %s\n",
                     !reply ? reply.error().c_str() : !same ? "other bytes came back" : sender.refusal()->c_str());
        return std::nullopt;
    }
    return BigJobTimes{ran - start, read - ran};
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
    const std::uint64_t big = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : (1ull << 30);

    const fs::path root = fs::temp_directory_path() / ("quill-python-job-bench-" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root / "root/usr/bin");
    fs::create_symlink(k_python, root / "root/usr/bin/python3");
    const fs::path python = root / "root/usr/bin/python3";
    python::test_override_search_roots(python::SearchRoots{root / "root", root / "home"});

    shell::testing::HeadlessApp app(root / "app");
    auto& state = app.manage(std::make_shared<python_job::PythonJobState>());
    app.manage(local_ai::new_local_ai_state());

    // Published manifests for the two models, each with one small file.
    const std::string config = "{\"bench\": true}";
    Sha256 hasher;
    hasher.update(config);
    std::vector<python_job::ManifestEntry> manifests = python_job::builtin_model_manifests();
    for (auto& entry : manifests) {
        if (entry.id != "wevisone-vl-2b" && entry.id != "unirig") continue;
        json::Json m = {{"id", entry.id},
                        {"repo", "quillmark/Bench"},
                        {"revision", std::string(40, 'a')},
                        {"files", {{{"path", "weights/config.json"}, {"sha256", hasher.hex_digest()}, {"bytes", config.size()}}}}};
        entry.json_text = m.dump();
    }
    python_job::test_override_model_manifests(manifests);
    auto rows = python_job::job_runners();
    for (auto& row : rows) {
        if (row.name == "wevisone") row.script_text = k_tiny_script;
        if (row.name == "unirig") row.script_text = k_copy_script;
    }
    python_job::test_override_job_runners(rows);
    for (const char* id : {"wevisone-vl-2b", "unirig"}) write_file(*python_job::python_model_dir(app, id) / "weights/config.json", config);

    // 1. Start to reply, against the interpreter started directly on the same
    //    script in a folder that already holds it.
    const fs::path direct = root / "direct";
    write_file(direct / "quillmark_job.py", std::string(python_job::k_job_module));
    write_file(direct / "bench_runner.py", k_tiny_script);
    write_file(direct / "image.png", "PNG");
    const std::vector<std::string> direct_argv = {k_python, "-E", "-B", "-u", "-X", "utf8",
                                                  (direct / "bench_runner.py").string(), "--job", direct.string(),
                                                  "--model", root.string()};
    std::vector<double> job_ms, direct_ms;
    // The wevisone row takes a picture and a request.json.
    const json::Json header = {{"token", 1},
                               {"interpreter", python.string()},
                               {"runner", "wevisone"},
                               {"inputs", {{{"name", "image.png"}, {"bytes", 3}}, {{"name", "request.json"}, {"bytes", 2}}}}};
    const auto small = python_job::encode_job_request(header.dump(), {"PNG", "{}"});
    for (int i = 0; i < rounds + 1; ++i) {
        const auto start = Clock::now();
        SpanSource source(small);
        auto reply = python_job::run_python_job_request(app, state, source);
        const auto took = Clock::now() - start;
        if (!reply || reply->size != 2) {
            std::fprintf(stderr, "job failed: %s\n", reply ? "wrong reply" : reply.error().c_str());
            return 1;
        }
        const auto [direct_took, rss] = run_direct(direct_argv);
        (void)rss;
        if (i == 0) continue;  // warm-up
        job_ms.push_back(ms(took));
        direct_ms.push_back(ms(direct_took));
    }
    const double job_median = median(job_ms), direct_median = median(direct_ms);
    std::printf("job_start_to_reply: %.2f ms (median of %d)\n", job_median, rounds);
    std::printf("direct_python: %.2f ms (median of %d)\n", direct_median, rounds);
    quill::bench::print_baseline_command(direct_argv);
    quill::bench::print_time_ratio("job_start_to_reply", job_median, direct_median, "ms");

    // 2. A big input in and a big output back, against cp of the same bytes,
    //    the request in the page's pieces and the reply read back a piece at
    //    a time and checked. The first run warms up.
    const long rss_before = max_rss_kib(RUSAGE_SELF);
    if (!big_job(app, state, 2, big, python)) return 1;
    const auto times = big_job(app, state, 3, big, python);
    if (!times) return 1;
    const Clock::duration took = times->run + times->reply;
    const long job_rss = max_rss_kib(RUSAGE_SELF);
    std::ifstream hwm(root / "app/cache/python-jobs/python-hwm-kib");
    long python_rss = 0;
    hwm >> python_rss;
    double python_copy = 0;
    std::ifstream(root / "app/cache/python-jobs/python-copy-seconds") >> python_copy;

    const fs::path source = root / "cp-source.bin";
    {
        std::ofstream out(source, std::ios::binary);
        std::vector<char> chunk(1 << 20, 0x5a);
        for (std::uint64_t left = big; left > 0;) {
            const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, chunk.size()));
            out.write(chunk.data(), static_cast<std::streamsize>(n));
            left -= n;
        }
    }
    // GNU time forks cp from its own small process, so cp's peak is its own.
    const fs::path cp_rss_file = root / "cp-rss-kib";
    const auto [cp_took, time_rss] = run_direct({"/usr/bin/time", "-f", "%M", "-o", cp_rss_file.string(), "/bin/cp",
                                                 source.string(), (root / "cp-target.bin").string()});
    (void)time_rss;
    long cp_rss = 0;
    std::ifstream(cp_rss_file) >> cp_rss;
    const double mb = static_cast<double>(big) / 1e6;
    const double job_rate = mb / std::chrono::duration<double>(took).count();
    const double cp_rate = mb / std::chrono::duration<double>(cp_took).count();
    std::printf("job_1gib: %.1f MB/s (%.0f MB in and back in %.2f s)\n", job_rate, mb,
                std::chrono::duration<double>(took).count());
    const auto seconds = [](Clock::duration d) { return std::chrono::duration<double>(d).count(); };
    std::printf("job_1gib steps: %.2f s the request into the job's input and the job's start and end, %.2f s the "
                "job's own copy, %.2f s the reply read back\n",
                seconds(times->run) - python_copy, python_copy, seconds(times->reply));
    std::printf("job_1gib check: every byte of the reply compared with the pattern by memcmp as its pieces are read "
                "(cp's copy is not checked)\n");
    std::printf("cp_1gib: %.1f MB/s\n", cp_rate);
    quill::bench::print_baseline_command({"/bin/cp", source.string(), (root / "cp-target.bin").string()});
    quill::bench::print_rate_ratio("job_1gib", job_rate, cp_rate, "MB/s");
    std::printf("job peak rss: %.0f MiB (back end: the request read as its pieces arrive, the reply in pieces, "
                "%.0f MiB before)\n",
                job_rss / 1024.0, rss_before / 1024.0);
    std::printf("job python peak rss: %.1f MiB\n", python_rss / 1024.0);
    std::printf("cp peak rss: %.1f MiB\n", cp_rss / 1024.0);
    quill::bench::print_share_ratio("job peak rss, the back end's growth and Python's", (job_rss - rss_before + python_rss) / 1024.0,
                                    std::max(1L, cp_rss) / 1024.0, "MiB", "memory");

    python::test_override_search_roots(std::nullopt);
    std::error_code ec;
    fs::remove_all(root, ec);
    return 0;
}
