// Round trips against the plain tools, side by side in one run:
//   the editor search over a tree of about 120,000 entries (a flat program
//   folder and an /opt-like tree walked to depth 3) against `find` with the
//   same depths;
//   round_trip_begin of a 1 GiB file against `cp`, and round_trip_read of it
//   against `dd` reading it into one buffer of its size.
//
//   round_trip_bench [--runs N]
//
// The trees and files live in a temporary folder under $TMPDIR (default
// /tmp), removed at the end. Each figure is the median of N runs (default 5)
// after one warm-up run, so every side reads a warm page cache.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <cstring>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "round_trip/apps.hpp"
#include "round_trip/work_files.hpp"
#include "report.hpp"

extern char** environ;

namespace fs = std::filesystem;
using namespace quill::round_trip;

namespace {

// `after` runs untimed after each run (clean-up).
double median_ms(int runs, const std::function<void()>& work, const std::function<void()>& after = {}) {
    work();  // warm-up
    if (after) after();
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        const auto start = std::chrono::steady_clock::now();
        work();
        times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        if (after) after();
    }
    std::ranges::sort(times);
    return times[times.size() / 2];
}

// Runs a program with its output sent to /dev/null (or to `out_file`).
void run_tool(std::vector<std::string> argv, const char* out_file = "/dev/null") {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out_file, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ) != 0) {
        std::fprintf(stderr, "could not start %s\n", args[0]);
        std::exit(1);
    }
    posix_spawn_file_actions_destroy(&fa);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
    }
}

std::size_t make_search_tree(const fs::path& root) {
    std::size_t entries = 0;
    auto touch = [&](const fs::path& p) {
        std::ofstream(p) << "#";
        ++entries;
    };
    fs::create_directories(root / "bin");
    for (int i = 0; i < 20'000; ++i) touch(root / "bin" / ("tool-" + std::to_string(i)));
    for (int a = 0; a < 10; ++a)
        for (int b = 0; b < 10; ++b)
            for (int c = 0; c < 10; ++c) {
                const fs::path leaf = root / "opt" / ("a" + std::to_string(a)) / ("b" + std::to_string(b)) /
                                      ("c" + std::to_string(c));
                fs::create_directories(leaf);
                for (int f = 0; f < 99; ++f) touch(leaf / ("lib-" + std::to_string(f) + ".so"));
            }
    entries += 10 + 100 + 1000;  // the folders of the tree
    const fs::path gimp = root / "opt" / "a9" / "b9" / "c9" / "gimp";
    touch(gimp);
    fs::permissions(gimp, fs::perms(0755));
    return entries;
}

void print_pair(const char* name, double ours, const char* baseline_name, double baseline,
                const std::vector<std::vector<std::string>>& commands) {
    std::printf("%s: %.1f ms\n%s: %.1f ms\n", name, ours, baseline_name, baseline);
    for (const auto& c : commands) quill::bench::print_baseline_command(c);
    quill::bench::print_time_ratio(name, ours, baseline, "ms");
}

}  // namespace

int main(int argc, char** argv) {
    int runs = 5;
    for (int i = 1; i < argc; ++i)
        if (std::string(argv[i]) == "--runs" && i + 1 < argc) runs = std::max(1, std::atoi(argv[++i]));
    const char* tmp = std::getenv("TMPDIR");
    const fs::path base = fs::path(tmp && *tmp ? tmp : "/tmp") / ("quill-round-trip-bench-" + std::to_string(::getpid()));
    fs::remove_all(base);

    // The editor search.
    const std::size_t entries = make_search_tree(base / "tree");
    std::printf("search_tree_entries: %zu entries\n", entries);
    const std::vector<SearchFolder> folders = {{base / "tree" / "bin", 0}, {base / "tree" / "opt", 3}};
    std::size_t found = 0;
    const double search = median_ms(runs, [&] {
        found = find_round_trip_apps({{"gimp", {"gimp"}}}, folders, 200'000).size();
    });
    if (found != 1) {
        std::fprintf(stderr, "the search did not find the planted program\n");
        return 1;
    }
    const std::vector<std::vector<std::string>> finds = {
        {"find", (base / "tree" / "bin").string(), "-mindepth", "1", "-maxdepth", "1", "-iname", "gimp"},
        {"find", (base / "tree" / "opt").string(), "-mindepth", "1", "-maxdepth", "4", "-iname", "gimp"}};
    const double find = median_ms(runs, [&] {
        for (const auto& f : finds) run_tool(f);
    });
    print_pair("app_search_120000_entries", search, "baseline_find_120000_entries", find, finds);
    fs::remove_all(base / "tree");

    // 1 GiB in and out.
    const std::size_t size = std::size_t{1} << 30;
    quill::Bytes body(size);
    std::uint64_t x = 0x9e3779b97f4a7c15ull;
    for (std::size_t i = 0; i < size; i += 8) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        std::memcpy(body.data() + i, &x, 8);
    }
    const fs::path source = base / "clip.mp4";
    { std::ofstream(source, std::ios::binary).write(reinterpret_cast<const char*>(body.data()), size); }
    const fs::path root = base / "round-trip";
    std::string last_dir, last_path;
    const double begin = median_ms(runs, [&] {
        auto begun = begin_round_trip(root, body, "clip.mp4");
        if (!begun) {
            std::fprintf(stderr, "begin failed: %s\n", begun.error().c_str());
            std::exit(1);
        }
        last_dir = begun->dir;
        last_path = begun->path;
    }, [&] { (void)end_round_trip(root, last_dir); });
    // The file the reads bring back.
    auto kept = begin_round_trip(root, body, "clip.mp4");
    if (!kept) return 1;
    last_path = kept->path;
    const std::vector<std::string> cp_argv = {"cp", source.string(), (base / "copy.mp4").string()};
    const double cp = median_ms(runs, [&] { run_tool(cp_argv); });
    print_pair("round_trip_begin_1gib", begin, "baseline_cp_1gib", cp, {cp_argv});
    body = {};

    const double read = median_ms(runs, [&] {
        auto bytes = read_work_file(root, last_path);
        if (!bytes || bytes->size() != size) {
            std::fprintf(stderr, "read failed\n");
            std::exit(1);
        }
    });
    // The read returns the file's bytes, so its baseline holds them too: dd
    // reads the whole file into one buffer of its size (cat would only pass
    // them through a small one).
    const std::vector<std::string> dd_argv = {"dd", "if=" + last_path, "of=/dev/null", "bs=" + std::to_string(size),
                                              "count=1", "iflag=fullblock", "status=none"};
    const double dd = median_ms(runs, [&] { run_tool(dd_argv); });
    print_pair("round_trip_read_1gib", read, "baseline_dd_1gib", dd, {dd_argv});

    fs::remove_all(base);
    return 0;
}
