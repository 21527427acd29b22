// Folder Sync move throughput against the plain tools doing the same work,
// run side by side on the same trees in the same run.
//
//   folder_sync_bench [--quick | --one-by-one-10000 | --only <case>]
//
// --one-by-one-10000 also times 10,000 files with a marker write before
// every copy (the plain step-by-step order), which takes minutes. --only
// runs one case (1gib_file, 1000_files, 10000_files, 64mib_file, or
// one_by_one_1000_files, which adds the step-by-step order), for profiling.
//
// Cases: one 1 GiB file, 1,000 and 10,000 files of 4 KiB (100 per folder).
// The trees live in a temporary folder under $TMPDIR (default /tmp). Each
// timed run starts after a sync(), so that no writeback of an earlier step
// is counted.
//
// A move's copy is on the disk before the move goes on (its contract), so
// the copy baseline syncs what it copied too: `cp -r`, `sync -f` of the
// copy's file system, then `sha256sum` of both trees (ours hashes while it
// copies and reads every copy back to verify it). The copy phase (copy,
// sync, verify, marker writes) is compared with that. A whole move (copy,
// then commit, which removes the old files) is compared with the same
// commands followed by removing the old files (`find -type f -delete`; ours
// leaves the folders but those named to prune), on a second tree made alike
// and not timed.
//
// The one-by-one order writes and syncs its marker before every copy (what
// makes a move of one file at a time safe to undo after a crash), and each
// copy is synced before it is placed; its baseline does the same durable work
// for each file in one Python process: a marker of the same form and size as
// ours (the whole move's record) written to a temporary, fsynced, renamed
// over the last one and its folder fsynced, then the file copied
// (shutil.copyfile), the copy fsynced and the source hashed for the record;
// then `sync -f` and `sha256sum` of both trees as above.
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "folder_sync_migrate/marker_store.hpp"
#include "folder_sync_migrate/move_copy.hpp"
#include "folder_sync_migrate/move_finish.hpp"
#include "report.hpp"

namespace fs = std::filesystem;
using namespace quill::folder_sync_migrate;

namespace {

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void fill(std::vector<char>& block, std::uint64_t seed) {
    std::uint64_t x = seed * 0x9e3779b97f4a7c15ull + 1;
    for (auto& c : block) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        c = static_cast<char>(x);
    }
}

void write_bytes(const fs::path& path, const std::vector<char>& data, std::size_t times) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    for (std::size_t i = 0; i < times; ++i) out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

struct Case {
    std::string name;
    std::vector<std::string> rels;
    std::uint64_t bytes = 0;
};

Case make_tree(const fs::path& root, const std::string& name, std::size_t files, std::size_t file_bytes) {
    Case c;
    c.name = name;
    std::vector<char> block(file_bytes >= (1u << 20) ? (1u << 20) : file_bytes);
    const std::size_t times = file_bytes / block.size();
    for (std::size_t i = 0; i < files; ++i) {
        fill(block, i + 1);
        const std::string rel = files == 1 ? "clip.bin" : "d" + std::to_string(i / 100) + "/f" + std::to_string(i) + ".bin";
        if (times > 1) {
            fs::create_directories((root / rel).parent_path());
            std::ofstream out(root / rel, std::ios::binary);
            for (std::size_t k = 0; k < times; ++k) {
                block[0] = static_cast<char>(k);
                block[block.size() / 2] = static_cast<char>(k >> 8);
                out.write(block.data(), static_cast<std::streamsize>(block.size()));
            }
        } else {
            write_bytes(root / rel, block, 1);
        }
        c.rels.push_back(rel);
        c.bytes += file_bytes;
    }
    return c;
}

double run_shell(const std::string& command) {
    ::sync();
    auto start = std::chrono::steady_clock::now();
    if (std::system(command.c_str()) != 0) {
        std::fprintf(stderr, "baseline failed: %s\n", command.c_str());
        std::exit(1);
    }
    return seconds_since(start);
}

CopyRequest request_for(const Case& c, const fs::path& from, const fs::path& to, const std::string& project) {
    CopyRequest r;
    r.project_id = project;
    r.from = from.string();
    r.to = to.string();
    for (const auto& rel : c.rels) r.items.push_back(CopyItem{rel, ConflictPolicy::keep_both, true, false});
    return r;
}

double timed_copy(const fs::path& markers, const CopyRequest& r, const CopyOptions& options) {
    ::sync();
    auto start = std::chrono::steady_clock::now();
    auto report = copy_folder_move(markers, r, {}, options);
    const double s = seconds_since(start);
    if (!report || report->copied != r.items.size()) {
        std::fprintf(stderr, "copy failed: %s\n", report ? "not every item copied" : report.error().c_str());
        std::exit(1);
    }
    return s;
}

void line(const std::string& name, double value, const char* unit) {
    std::printf("%s: %.3f %s\n", name.c_str(), value, unit);
    std::fflush(stdout);
}

// Names a baseline's command (`shown`, the command itself unless given),
// times it and prints its line.
double timed_baseline(const std::string& label, const std::string& command, const std::string& shown = {}) {
    std::printf("baseline command: %s\n", (shown.empty() ? command : shown).c_str());
    const double seconds = run_shell(command);
    line(label, seconds, "s");
    return seconds;
}

// Sync the copy's file system, hash both trees.
std::string sync_and_hash(const std::string& q, const std::string& b) {
    return " && sync -f " + b + " && cd " + q + " && find . -type f -print0 | xargs -0 sha256sum > /dev/null && cd " +
           b + " && find . -type f -print0 | xargs -0 sha256sum > /dev/null";
}

// The copy baseline: copy, sync the copy's file system, hash both trees.
std::string copy_baseline(const fs::path& src, const fs::path& copy) {
    const std::string q = "'" + src.string() + "'", b = "'" + copy.string() + "'";
    return "cp -r " + q + " " + b + sync_and_hash(q, b);
}

// One file at a time: SRC DST MARKERS; a durable marker before each copy,
// each copy synced. The marker is the same record of the whole move that
// ours writes, in the same form (every item's request, outcome, destination,
// size, time and hash, and the folders created), so that both write and sync
// the same bytes; each item's text is kept, only the items that changed are
// printed again, and the pieces go out in one gathered write (no text of the
// whole marker is built).
constexpr const char* k_one_by_one_py = R"(
import hashlib, json, os, shutil, sys
src, dst, marks = sys.argv[1:4]
os.makedirs(marks, exist_ok=True)
folder = os.open(marks, os.O_RDONLY | os.O_DIRECTORY)
tmp, marker = os.path.join(marks, "m.json.tmp"), os.path.join(marks, "m.json")
files = []
for root, dirs, names in os.walk(src):
    dirs.sort()
    rel = os.path.relpath(root, src)
    files += [os.path.normpath(os.path.join(rel, n)) for n in sorted(names)]
items = [{"item": {"rel": r, "onConflict": "keep_both", "removeAfter": True, "disposable": False},
          "outcome": "pending", "destRel": None, "created": False, "size": 0, "mtime": None, "hash": None}
         for r in files]
def text(i):
    lead = b"" if i == 0 else b",\n    "
    return lead + json.dumps(items[i], indent=2).replace("\n", "\n    ").encode()
texts = [text(i) for i in range(len(items))]
made = []
def write_marker(phase="copying"):
    dirs = ",\n    ".join(json.dumps(d) for d in made)
    head = ("{\n  \"version\": 1,\n  \"projectId\": \"one\",\n  \"from\": " + json.dumps(src) +
            ",\n  \"to\": " + json.dumps(dst) + ",\n  \"phase\": \"" + phase + "\",\n  \"items\": [\n    ").encode()
    tail = ("\n  ],\n  \"createdDirs\": " + ("[\n    " + dirs + "\n  ]" if made else "[]") +
            ",\n  \"pruneDirs\": [],\n  \"meta\": null\n}").encode()
    pieces = [head] + texts + [tail]
    fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o666)
    for at in range(0, len(pieces), 1024):
        os.writev(fd, pieces[at:at + 1024])
    os.fsync(fd)
    os.close(fd)
    os.rename(tmp, marker)
    os.fsync(folder)
write_marker()
for i, rel in enumerate(files):
    it = items[i]
    it["destRel"], it["created"] = rel, True
    texts[i] = text(i)
    parent = os.path.dirname(rel)
    if parent and parent not in made:
        made.append(parent)
    write_marker()
    os.makedirs(os.path.join(dst, parent), exist_ok=True)
    to, frm = os.path.join(dst, rel), os.path.join(src, rel)
    shutil.copyfile(frm, to)
    fd = os.open(to, os.O_RDONLY)
    os.fsync(fd)
    os.close(fd)
    st = os.stat(frm)
    with open(frm, "rb") as f:
        digest = hashlib.file_digest(f, "sha256").hexdigest()
    it["outcome"], it["size"], it["hash"] = "copied", st.st_size, digest
    it["mtime"] = [st.st_mtime_ns // 10**9, st.st_mtime_ns % 10**9]
    texts[i] = text(i)
write_marker("copied")
)";

// The one-by-one baseline: the command it runs, and the shorter form named
// in the results.
std::pair<std::string, std::string> one_by_one_baseline(const fs::path& src, const fs::path& copy,
                                                        const fs::path& markers) {
    const std::string q = "'" + src.string() + "'", b = "'" + copy.string() + "'";
    const std::string args = " " + q + " " + b + " '" + markers.string() + "'";
    return {"/usr/bin/python3 -c '" + std::string(k_one_by_one_py) + "'" + args + sync_and_hash(q, b),
            "/usr/bin/python3 -c '<per file: the whole move marker, as ours, to a temporary, fsync, "
            "rename, fsync of its folder; shutil.copyfile, fsync of the copy, SHA-256 of the source>'" +
                args + sync_and_hash(q, b)};
}

void bench_case(const fs::path& root, const std::string& name, std::size_t files, std::size_t file_bytes,
                bool with_one_by_one) {
    const fs::path dir = root / name;
    const fs::path src = dir / "src", base = dir / "baseline", dst = dir / "dst", markers = dir / "markers";
    Case c = make_tree(src, name, files, file_bytes);
    fs::create_directories(dst);

    const double baseline = timed_baseline("baseline_cp_sync_sha256sum_" + name, copy_baseline(src, base));

    // The move baseline works on a tree of its own, since it removes the old files.
    const fs::path move_src = dir / "move-src", move_base = dir / "move-baseline";
    run_shell("cp -a '" + src.string() + "' '" + move_src.string() + "'");
    const std::string move_line = copy_baseline(move_src, move_base) + " && find '" + move_src.string() +
                                  "' -type f -delete";
    const double move_baseline = timed_baseline("baseline_move_" + name, move_line);
    {
        std::error_code ec;
        fs::remove_all(base, ec);
        fs::remove_all(move_src, ec);
        fs::remove_all(move_base, ec);
    }

    if (with_one_by_one) {
        const fs::path one_base = dir / "baseline-one", one_markers = dir / "baseline-markers";
        const auto [one_line, one_shown] = one_by_one_baseline(src, one_base, one_markers);
        const double one_baseline = timed_baseline("baseline_one_by_one_" + name, one_line, one_shown);
        std::error_code ec;
        fs::remove_all(one_base, ec);
        fs::remove_all(one_markers, ec);

        const fs::path one = dir / "dst-one";
        fs::create_directories(one);
        CopyOptions opts;
        opts.group_copies = 1;
        const double s = timed_copy(markers, request_for(c, src, one, "one"), opts);
        line("folder_sync_copy_one_by_one_" + name, s, "s");
        quill::bench::print_time_ratio("folder_sync_copy_one_by_one_" + name, s, one_baseline, "s");
        (void)roll_back_folder_move_by_id(markers, "one");
    }

    const double copy = timed_copy(markers, request_for(c, src, dst, "main"), {});
    line("folder_sync_copy_" + name, copy, "s");
    line("folder_sync_copy_" + name + "_throughput", static_cast<double>(c.bytes) / (1 << 20) / copy, "MiB/s");
    line("folder_sync_copy_" + name + "_files", static_cast<double>(files) / copy, "files/s");
    quill::bench::print_time_ratio("folder_sync_copy_" + name, copy, baseline, "s");

    ::sync();
    auto start = std::chrono::steady_clock::now();
    auto commit = commit_folder_move(markers, "main");
    const double commit_s = seconds_since(start);
    if (!commit || commit->removed != files) {
        std::fprintf(stderr, "commit failed\n");
        std::exit(1);
    }
    line("folder_sync_commit_" + name, commit_s, "s");
    quill::bench::print_time_ratio("folder_sync_move_" + name, copy + commit_s, move_baseline, "s");
    std::error_code ec;
    fs::remove_all(dir, ec);
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    const bool quick = mode == "--quick";
    const std::string only = mode == "--only" && argc > 2 ? argv[2] : "";
    const char* tmp = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/quill-fsync-bench-XXXXXX";
    if (!::mkdtemp(tmpl.data())) {
        std::perror("mkdtemp");
        return 1;
    }
    const fs::path root = tmpl;
    if (!only.empty()) {
        if (only == "1gib_file") bench_case(root, only, 1, 1u << 30, false);
        else if (only == "64mib_file") bench_case(root, only, 1, 64u << 20, false);
        else if (only == "1000_files") bench_case(root, only, 1000, 4096, false);
        else if (only == "one_by_one_1000_files") bench_case(root, "1000_files", 1000, 4096, true);
        else if (only == "10000_files") bench_case(root, only, 10000, 4096, false);
        else std::fprintf(stderr, "folder_sync_bench: no case named %s\n", only.c_str());
    } else if (quick) {
        bench_case(root, "64mib_file", 1, 64u << 20, false);
        bench_case(root, "1000_files", 1000, 4096, false);
    } else {
        bench_case(root, "1gib_file", 1, 1u << 30, false);
        bench_case(root, "1000_files", 1000, 4096, true);
        bench_case(root, "10000_files", 10000, 4096, mode == "--one-by-one-10000");
    }
    std::error_code ec;
    fs::remove_all(root, ec);
    return 0;
}
