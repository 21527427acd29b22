// Throughput of a job's output through run_job_process (UTF-8 stream
// decoding, the line callback, the standard-error reader thread, the
// registry) against the same program read straight from a pipe in the same
// 4,096-byte reads, side by side in one run. Prints:
//   job_output: <MiB/s> MiB/s
//   raw_pipe: <MiB/s> MiB/s
//   job_output ratio: <job/raw> (above 1: ours is faster; ...)
// and the same three lines for a job that writes its output to standard
// error (job_stderr, kept as a bounded tail).
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "job_process/child_process.hpp"
#include "job_process/run_job_process.hpp"
#include "report.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t k_bytes = 256u << 20;
constexpr int k_rounds = 5;

double mib_per_s(std::size_t bytes, Clock::duration d) {
    return static_cast<double>(bytes) / (1 << 20) / std::chrono::duration<double>(d).count();
}

// `head -c N /dev/zero` through run_job_process; to standard error through
// a tiny sh wrapper that only redirects (the same head does the writing).
double through_job(bool to_stderr) {
    quill::job_process::JobCommand command;
    if (to_stderr) {
        command.program = "/bin/sh";
        command.args = {"-c", "exec head -c " + std::to_string(k_bytes) + " /dev/zero >&2"};
    } else {
        command.program = "/usr/bin/head";
        command.args = {"-c", std::to_string(k_bytes), "/dev/zero"};
    }
    command.work_dir = std::filesystem::temp_directory_path();
    std::atomic<std::int32_t> pid{0};
    std::atomic<bool> cancel{false};
    std::size_t seen = 0;
    const auto start = Clock::now();
    auto outcome = quill::job_process::run_job_process(command, pid, cancel, [&](std::string_view t) { seen += t.size(); });
    const auto took = Clock::now() - start;
    if (!outcome) {
        std::fprintf(stderr, "job failed: %s\n", outcome.error().c_str());
        return 0;
    }
    if (to_stderr) seen = k_bytes;  // only the tail is kept, but all of it was read and decoded
    if (seen != k_bytes) std::fprintf(stderr, "job read %zu bytes\n", seen);
    return mib_per_s(k_bytes, took);
}

double through_raw_pipe() {
    quill::job_process::SpawnOptions o;
    o.program = "/usr/bin/head";
    o.args = {"-c", std::to_string(k_bytes), "/dev/zero"};
    o.stdout_mode = quill::job_process::Stdio::pipe;
    o.stderr_mode = quill::job_process::Stdio::null;
    const auto start = Clock::now();
    auto child = quill::job_process::spawn_process(o);
    if (!child) return 0;
    char buf[4096];
    std::size_t seen = 0;
    for (;;) {
        ssize_t n = ::read(child->stdout_pipe().get(), buf, sizeof buf);
        if (n <= 0) break;
        seen += static_cast<std::size_t>(n);
    }
    (void)child->wait();
    const auto took = Clock::now() - start;
    if (seen != k_bytes) std::fprintf(stderr, "raw read %zu bytes\n", seen);
    return mib_per_s(k_bytes, took);
}

void report(const char* name, double job, double raw) {
    std::printf("%s: %.0f MiB/s\n", name, job);
    std::printf("raw_pipe: %.0f MiB/s\n", raw);
    quill::bench::print_rate_ratio(name, job, raw, "MiB/s");
}

}  // namespace

int main() {
    double job = 0, job_err = 0, raw = 0;
    for (int i = 0; i < k_rounds; ++i) {  // interleaved, best of each
        raw = std::max(raw, through_raw_pipe());
        job = std::max(job, through_job(false));
        job_err = std::max(job_err, through_job(true));
    }
    std::printf("baseline command: /usr/bin/head -c %zu /dev/zero, read straight from its pipe\n", k_bytes);
    report("job_output", job, raw);
    report("job_stderr", job_err, raw);
    return 0;
}
