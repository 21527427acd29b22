// Model import throughput: our copy that hashes while it copies (one read
// serves both, the write overlapping the hash) against `cp` followed by
// `sha256sum` of the same file, in the same run, interleaved. The source is
// read once first so that both start from the page cache. Prints the best
// of each and their ratio.
//
//   import_bench [MiB] [rounds] [folder]   (defaults 1024, 3, /dev/shm)
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "local_ai/import/import_run.hpp"
#include "report.hpp"

namespace fs = std::filesystem;

namespace {

double seconds_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// Fills the file from a xorshift generator, 8 bytes at a time into a 1 MiB block. The state x
// carries on from block to block, so the blocks differ instead of repeating one pattern.
void write_pattern(const fs::path& path, std::size_t size) {
    std::ofstream out(path, std::ios::binary);
    std::string block(1 << 20, '\0');
    // The seed must not be zero, because xorshift maps zero to zero and the file would then be all
    // zeros.
    std::uint64_t x = 0x9e3779b97f4a7c15ull;
    for (std::size_t done = 0; done < size; done += block.size()) {
        for (std::size_t i = 0; i < block.size(); i += 8) {
            x ^= x << 13, x ^= x >> 7, x ^= x << 17;
            std::memcpy(block.data() + i, &x, 8);
        }
        // Cuts the last block to what is left: for a size of 1.5 MiB the second write would be 512
        // KiB.
        out.write(block.data(), static_cast<std::streamsize>(std::min(block.size(), size - done)));
    }
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1024;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
    // The folder is the third argument if given, else /dev/shm if it exists, else the system's
    // temporary folder.
    fs::path dir = argc > 3 ? fs::path(argv[3]) : fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    dir /= "quill-import-bench-" + std::to_string(getpid());
    fs::create_directories(dir);
    const std::size_t size = mib << 20;
    const fs::path source = dir / "source.bin";
    write_pattern(source, size);

    quill::local_ai::ImportPlan plan;
    plan.model_folder = dir / "model";
    plan.creates_folder = true;
    struct stat st{};
    // The plan records the source's device and inode numbers, so the file has to exist by now.
    // write_pattern closed its stream on return, so the contents are flushed too.
    if (::stat(source.c_str(), &st) != 0) return 1;
    plan.items.push_back({source, plan.model_folder / "copy.bin", "copy.bin", std::nullopt, size,
                          static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)});
    // With && the hash runs only after a successful copy, and a failure of either command gives
    // the non-zero status tested in the loop.
    const std::string shell_line = "cp " + source.string() + " " + (dir / "cp.bin").string() + " && sha256sum " +
                                   (dir / "cp.bin").string() + " > /dev/null";
    if (std::system(("cat " + source.string() + " > /dev/null").c_str()) != 0) return 1;  // warm the cache

    double best_ours = 0, best_cp = 0;
    std::string digest;
    for (int r = 0; r < rounds; ++r) {
        // Takes away the folder made by the last round, so that creates_folder in the reused plan
        // is true again.
        fs::remove_all(plan.model_folder);
        // Nothing here sets the flag, so the import is never cancelled from this side.
        std::atomic<bool> cancel{false};
        auto t = std::chrono::steady_clock::now();
        auto imported = quill::local_ai::run_import(plan, quill::local_ai::ImportMode::copy, cancel, {});
        const double ours = seconds_since(t);
        if (!imported) {
            std::fprintf(stderr, "import_bench: %s\n", imported.error().c_str());
            return 1;
        }
        // The plan has a single item, so the front entry is the copied file. Its digest is kept
        // for the exit status.
        digest = imported->front().sha256;

        fs::remove(dir / "cp.bin");
        t = std::chrono::steady_clock::now();
        if (std::system(shell_line.c_str()) != 0) {
            std::fprintf(stderr, "import_bench: cp + sha256sum failed\n");
            return 1;
        }
        // Includes starting the shell and both tools, as well as reading the copy back for the
        // hash.
        const double cp = seconds_since(t);
        best_ours = std::max(best_ours, static_cast<double>(size) / 1e6 / ours);
        best_cp = std::max(best_cp, static_cast<double>(size) / 1e6 / cp);
    }
    fs::remove_all(dir);
    std::printf("import size: %zu MiB\n", mib);
    std::printf("import rounds: %d\n", rounds);
    std::printf("import (copy + sha256 in one read): %.1f MB/s\n", best_ours);
    std::printf("cp + sha256sum: %.1f MB/s\n", best_cp);
    std::printf("baseline command: %s\n", shell_line.c_str());
    quill::bench::print_rate_ratio("import vs cp + sha256sum", best_ours, best_cp, "MB/s");
    // A SHA-256 digest in hex has 64 characters. With 0 rounds the digest stays empty and the
    // program exits with 1.
    return digest.size() == 64 ? 0 : 1;
}
