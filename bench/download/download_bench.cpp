// Model download throughput over the test network's veth pair: our transfer
// (hashing while it receives, checksum compared, renamed into place) against
// `curl -o` of the same file from the same scripted HTTPS server, in the
// same run, interleaved. Prints the best of each and their ratio.
//
//   download_bench [MiB] [rounds]     (defaults 512 and 3; needs root)
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "headless_app.hpp"
#include "models/model_download.hpp"
#include "core/sha256.hpp"
#include "net_lab.hpp"
#include "report.hpp"

namespace fs = std::filesystem;
using namespace quill::models;
using quill::testing::NetLab;

namespace {

// Uses the steady clock, so a change of the system time during a transfer cannot distort the
// result.
double seconds_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 512;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
    NetLab& lab = NetLab::get();
    lab.start();
    if (!lab.ok()) {
        std::fprintf(stderr, "download_bench: %s\n", lab.reason().c_str());
        return 1;
    }
    set_download_settings(lab.settings());

    // Shifting by 20 turns MiB into bytes: the default 512 becomes 536,870,912.
    const std::size_t size = mib << 20;
    const std::string bytes = quill::testing::pattern_bytes(size, 42);
    // The expected digest is worked out before any timing. Only the hashing done inside the
    // download itself counts against our side.
    quill::Sha256 hash;
    hash.update(bytes);
    const std::string sha = hash.hex_digest();
    lab.put_file("bench.bin", bytes);

    // Prefers the memory-backed /dev/shm so that disk speed does not cap either side. The process
    // id in the folder name keeps concurrent runs apart.
    fs::path dir = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    dir /= "quill-download-bench-" + std::to_string(getpid());
    fs::create_directories(dir);
    const std::string url = "https://hub.test/f/bench.bin";
    // --resolve maps the test host name to the lab's address without DNS, and --cacert makes curl
    // accept the certificate authority the lab uses.
    const std::vector<std::string> curl = {"curl",     "-sS",
                                           "-o",       (dir / "curl.bin").string(),
                                           "--cacert", lab.ca_file().string(),
                                           "--resolve", "hub.test:443:203.0.113.10",
                                           url};
    if (auto warm = quill::testing::run_program(curl); !warm) {  // the server caches the file
        std::fprintf(stderr, "download_bench: %s\n", warm.error().c_str());
        return 1;
    }

    double best_ours = 0, best_curl = 0;
    DownloadRegistry registry;
    for (int r = 0; r < rounds; ++r) {
        // Removing the last round's file makes each round produce it anew, so the size check below
        // cannot pass on a leftover.
        fs::remove(dir / "ours.bin");
        auto channel = std::make_shared<shell::testing::RecordingChannel>(1);
        DownloadRequest request{url, "ours.bin", sha, false, std::nullopt};
        auto t0 = std::chrono::steady_clock::now();
        auto end = download_with_registry(registry, "ours.bin", request, dir / "ours.bin", channel);
        const double ours = seconds_since(t0);
        // The order matters: file_size throws when the file is missing, so it is asked only after
        // the download reports success.
        if (!end || fs::file_size(dir / "ours.bin") != size) {
            std::fprintf(stderr, "download_bench: %s\n", end ? "short file" : end.error().c_str());
            return 1;
        }
        fs::remove(dir / "curl.bin");
        t0 = std::chrono::steady_clock::now();
        if (auto c = quill::testing::run_program(curl); !c) {
            std::fprintf(stderr, "download_bench: %s\n", c.error().c_str());
            return 1;
        }
        // Covers curl's whole run, including starting the process.
        const double theirs = seconds_since(t0);
        // Rates are in decimal megabytes although the size is given in MiB: 536,870,912 bytes in
        // 0.5 s is about 1073.7 MB/s. Keeping the maximum drops rounds slowed by other work on the
        // machine.
        best_ours = std::max(best_ours, size / 1e6 / ours);
        best_curl = std::max(best_curl, size / 1e6 / theirs);
    }
    fs::remove_all(dir);
    lab.stop();

    std::printf("download size: %zu MiB\n", mib);
    std::printf("download rounds: %d\n", rounds);
    std::printf("download (sha256 + rename): %.1f MB/s\n", best_ours);
    std::printf("curl -o: %.1f MB/s\n", best_curl);
    quill::bench::print_baseline_command(curl);
    quill::bench::print_rate_ratio("download vs curl -o", best_ours, best_curl, "MB/s");
    return 0;
}
