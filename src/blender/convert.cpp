/*
 * Runs one conversion from bytes to bytes: the input and a script go into a fresh folder, Blender
 * runs on them inside the sandbox, and the .glb it leaves there is read back. The parent polls the
 * child until it exits or the time limit passes, and waits for it on both paths before the folder
 * is removed. Success needs a zero exit status and a non-empty regular output file; otherwise the
 * log, which takes both output streams, supplies the message.
 */
#include "blender/convert.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <thread>
#include <vector>

#include "blender/sandbox.hpp"
#include "core/io_result.hpp"
#include "core/private_files.hpp"
#include "core/remove_tree.hpp"
#include "core/unique_fd.hpp"
#include "job_process/child_process.hpp"
#include "job_process/job_registry.hpp"
#include "core/utf8.hpp"

namespace quill::blender {
namespace fs = std::filesystem;

namespace {

constexpr std::chrono::milliseconds k_poll{100};

bool blank(std::string_view line) {
    return line.find_first_not_of(" \t\r\n\v\f") == std::string_view::npos;
}

std::string_view trim(std::string_view s) {
    const auto first = s.find_first_not_of(" \t\r\n\v\f");
    if (first == std::string_view::npos) return {};
    const auto last = s.find_last_not_of(" \t\r\n\v\f");
    return s.substr(first, last - first + 1);
}

fs::path temp_root() {
    const char* tmp = std::getenv("TMPDIR");
    return tmp && *tmp ? fs::path(tmp) : fs::path("/tmp");
}

std::uint64_t nanoseconds_now() {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    return ns < 0 ? 0 : static_cast<std::uint64_t>(ns);
}

// Removes the conversion folder when the conversion ends, however it ends.
struct FolderGuard {
    fs::path path;
    // Runs after the return value is built, so the output is already in memory when its folder
    // goes.
    ~FolderGuard() { (void)remove_folder(path); }
};

Result<Bytes> read_bytes(const fs::path& path);

// The log as text; Blender could have put a link in its place, which is
// not followed (an unreadable log counts as empty).
std::string read_text(const fs::path& path) {
    auto bytes = read_bytes(path);
    if (!bytes) return {};
    return decode_utf8_lossy({reinterpret_cast<const char*>(bytes->data()), bytes->size()});
}

Result<Bytes> read_bytes(const fs::path& path) {
    // Neither a link nor a pipe Blender left in the folder is followed.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return fail(errno_text());
    struct stat st {};
    // Asks the open descriptor, not the path, so the file checked is the file read.
    if (::fstat(fd.get(), &st) != 0) return fail(errno_text());
    if (!S_ISREG(st.st_mode)) return fail(errno_text(EINVAL));
    Bytes out(static_cast<std::size_t>(st.st_size));
    std::size_t got = 0;
    // A read may return less than asked, so it repeats until the size taken above is reached; if
    // the file ends sooner, the buffer is cut to what arrived.
    while (got < out.size()) {
        const ssize_t n = ::read(fd.get(), out.data() + got, out.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(errno_text());
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    out.resize(got);
    return out;
}

}  // namespace

std::optional<Convertible> is_blender_convertible(std::string_view kind) {
    if (kind == "blend") return Convertible{};
    for (std::string_view k : {"abc", "usd", "usda", "usdc", "usdz"})
        if (kind == k) return Convertible{std::string(k)};
    return std::nullopt;
}

std::string failure_reason(std::string_view log) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    // The bound is inclusive so that a log ending in a line feed, or an empty one, gives a last
    // empty line, which is dropped as blank.
    while (start <= log.size()) {
        const auto end = log.find('\n', start);
        const std::string_view line = log.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        constexpr std::string_view marker = "QUILLMARK_ERROR ";
        if (line.starts_with(marker)) return std::string(trim(line.substr(marker.size())));
        if (!blank(line)) lines.push_back(line);
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    std::string reason;
    const std::size_t from = lines.size() > 8 ? lines.size() - 8 : 0;
    for (std::size_t i = from; i < lines.size(); ++i) {
        if (!reason.empty()) reason += '\n';
        reason += lines[i];
    }
    return reason;
}

Result<Bytes> convert_with_blender(const fs::path& blender, const std::optional<std::string>& import_kind,
                                   std::span<const std::uint8_t> input, const ConvertLimits& limits,
                                   const Sandbox& sandbox) {
    if (auto ready = check_sandbox(sandbox); !ready) return fail("could not start Blender: " + ready.error());
    std::error_code ec;
    // Links are resolved because the sandbox shows the program's own folder:
    // /usr/local/bin/blender linking to /opt/blender-4.2/blender must make /opt/blender-4.2
    // visible, not the link's folder.
    const fs::path program = fs::canonical(blender, ec);
    if (ec) return fail("could not start Blender: " + io_error_text(ec));

    const fs::path made_at =
        temp_root() / ("quillmark-blender-" + std::to_string(::getpid()) + "-" + std::to_string(nanoseconds_now()));
    if (auto made = create_private_dir(made_at); !made) return fail(io_error_text(made.error()));
    const FolderGuard guard{made_at};
    // The sandbox shows the folder where it really is.
    const fs::path folder = fs::canonical(made_at, ec);
    if (ec) return fail(io_error_text(ec));

    const fs::path in = folder / ("in." + import_kind.value_or("blend"));
    const fs::path script = folder / "convert.py";
    const fs::path out = folder / "out.glb";
    const fs::path log = folder / "log.txt";
    if (auto w = write_private_file(in, std::as_bytes(input)); !w) return fail(io_error_text(w.error()));
    if (auto w = write_private_file(script, import_kind ? k_cache_script_text : k_export_script_text); !w)
        return fail(io_error_text(w.error()));
    UniqueFd log_fd(::open(log.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!log_fd) return fail(errno_text());

    job_process::SpawnOptions options;
    options.program = sandbox.program;
    options.args = sandbox_args(program, folder);
    options.args.insert(options.args.end(), {program.string(), "-b", "--factory-startup", "--disable-autoexec"});
    if (import_kind) {
        options.args.insert(options.args.end(), {"--python", script.string(), "--", in.string(), out.string()});
    } else {
        // Blender handles its arguments in order, so the .blend comes before --python and is
        // loaded when the script runs. What follows -- is left for the script.
        options.args.insert(options.args.end(), {in.string(), "--python", script.string(), "--", out.string()});
    }
    options.stdin_mode = job_process::Stdio::null;
    // One open file serves both streams, so they share a write position and neither overwrites the
    // other.
    options.stdout_fd = log_fd.get();
    options.stderr_fd = log_fd.get();
    // Makes the child's pid its group's id as well, which both group kills below rely on.
    options.new_process_group = true;
    auto child = job_process::spawn_process(options);
    log_fd.reset();
    if (!child) return fail("could not start Blender: " + io_error_text(child.error()));

    const auto started = std::chrono::steady_clock::now();
    // The exit is tested before the clock, so a child that finished during the last sleep counts
    // as done even if the limit has passed.
    while (!job_process::wait_process_exit(child->pid(), false)) {
        if (std::chrono::steady_clock::now() - started > limits.time) {
            job_process::kill_process_group(child->pid());
            (void)child->wait();
            return fail("Blender took too long and was stopped");
        }
        std::this_thread::sleep_for(k_poll);
    }
    // Helpers Blender left behind go with it; the group's id is still held
    // by the unreaped leader, so the signal cannot reach anyone else.
    ::kill(-child->pid(), SIGKILL);
    auto status = child->wait();
    if (!status) return fail(std::move(status.error()));

    struct stat st {};
    // lstat does not follow a link, so a link left under the output's name counts as no output, as
    // does an empty file.
    const bool produced = ::lstat(out.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
    if (WIFEXITED(*status) && WEXITSTATUS(*status) == 0 && produced) {
        // Checked before reading, so an oversized file is not loaded: 268435456 bytes pass under
        // the default limit, 268435457 do not.
        if (static_cast<std::uint64_t>(st.st_size) > limits.output_bytes) return fail("the converted file is too large");
        return read_bytes(out);
    }
    const std::string log_text = read_text(log);
    // Asked first because a sandbox that fails to start also ends with no output, and its
    // complaint would otherwise be reported as a fault of the file.
    if (auto refused = sandbox_failure(log_text)) return fail("could not start Blender: the sandbox did not start: " + *refused);
    return fail("Blender could not convert the file: " + failure_reason(log_text));
}

}  // namespace quill::blender
