/*
 * Starts a child in its own group, makes it killable through the registry, and drains both of its
 * output pipes at once: standard output on the calling thread, standard error on a second one,
 * since a child blocks once an unread pipe is full. After standard output ends, the child is
 * reaped, the pid slot cleared and the reader joined, and only then is the error text used. Both
 * readers carry a character cut between two reads over to the next one.
 */
#include "job_process/run_job_process.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "core/io_result.hpp"
#include "core/panic.hpp"
#include "core/private_files.hpp"
#include "job_process/child_process.hpp"
#include "job_process/job_registry.hpp"
#include "job_process/utf8_stream.hpp"

namespace quill::job_process {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t k_read_chunk = 4096;
// Twice the tail that is kept, so a long text is cut about once per MiB read instead of at every
// read.
constexpr std::size_t k_stderr_hold = 2'097'152;

// A read that repeats on interruption: bytes read, 0 at the end, -1 on error.
ssize_t read_some(int fd, char* buf, std::size_t size) {
    for (;;) {
        ssize_t n = ::read(fd, buf, size);
        if (n >= 0 || errno != EINTR) return n;
    }
}

// Stores 0 in the pid slot however the run ends.
struct PidSlotReset {
    std::atomic<std::int32_t>& slot;
    ~PidSlotReset() { slot.store(0); }
};

}  // namespace

fs::path job_temp_dir(const fs::path& work_dir) {
    fs::path dir = work_dir;
    // "/x/y/job-1/" names the same folder as "/x/y/job-1".
    while (dir.has_relative_path() && !dir.has_filename()) dir = dir.parent_path();
    if (!dir.has_relative_path()) return work_dir;  // "/" (or empty): no parent
    fs::path parent = dir.parent_path();
    // A bare "job-1" has an empty parent and stands for itself; "/x/y/job-1/" gives "/x/y".
    return parent.empty() ? work_dir : parent;
}

std::string read_job_stderr(UniqueFd pipe) {
    std::string text;
    if (!pipe) return text;
    std::string pending;
    char buf[k_read_chunk];
    for (;;) {
        ssize_t n = read_some(pipe.get(), buf, sizeof buf);
        if (n <= 0) break;
        text += decode_utf8_stream(pending, std::string_view(buf, static_cast<std::size_t>(n)));
        if (text.size() > k_stderr_hold) trim_output_tail(text);
    }
    // Bytes still pending at the end are an unfinished character and become a replacement mark.
    text += decode_utf8_lossy(pending);
    trim_output_tail(text);
    return text;
}

Result<JobProcessOutcome> run_job_process(const JobCommand& command, std::atomic<std::int32_t>& pid_slot,
                                          const std::atomic<bool>& cancel, const OutputCallback& on_output) {
    UniqueFd input;
    if (command.input) {
        input.reset(::open(command.input->c_str(), O_RDONLY | O_CLOEXEC));
        if (!input) return fail("open input: " + errno_text());
    }

    SpawnOptions options;
    options.program = command.program;
    options.args = command.args;
    options.work_dir = command.work_dir;
    options.env.emplace_back("TMPDIR", job_temp_dir(command.work_dir).string());
    options.env.insert(options.env.end(), command.env.begin(), command.env.end());
    options.stdin_mode = Stdio::null;
    options.stdin_fd = input ? input.get() : -1;
    options.stdout_mode = Stdio::pipe;
    options.stderr_mode = Stdio::pipe;
    options.new_process_group = true;

    auto spawned = spawn_process(options);
    input.reset();
    if (!spawned) return fail("could not start the generator: " + io_error_text(spawned.error()));
    ChildProcess child = std::move(*spawned);

    // Registered before the slot shows the pid, so whoever reads it there can kill the child. The
    // cancel flag comes last: a caller that sets it and then finds 0 in the slot is still noticed
    // below.
    register_job_process(child.pid());
    PidSlotReset reset_slot{pid_slot};
    pid_slot.store(child.pid());
    if (cancel.load()) kill_job_process(child.pid());

    std::string stderr_text;
    std::thread stderr_reader([&stderr_text, pipe = std::move(child.stderr_pipe())]() mutable {
        // An exception leaving the thread would end the whole program.
        try {
            stderr_text = read_job_stderr(std::move(pipe));
        } catch (...) {
            stderr_text.clear();
            report_current_exception();
        }
    });
    // Only when the callback threw: end the child first, or the reader
    // would wait for a standard error that never closes.
    struct JoinOnUnwind {
        std::thread& reader;
        ChildProcess& child;
        ~JoinOnUnwind() {
            if (!reader.joinable()) return;
            // A reaped pid may already belong to another process.
            if (!child.reaped()) kill_process_group(child.pid());
            reader.join();
        }
    } join_on_unwind{stderr_reader, child};

    {
        // Owned by this block so that it closes before the wait; after a read error, a child still
        // writing then meets a closed pipe instead of a full one.
        UniqueFd out = std::move(child.stdout_pipe());
        std::string pending;
        char buf[k_read_chunk];
        for (;;) {
            ssize_t n = read_some(out.get(), buf, sizeof buf);
            if (n <= 0) break;
            std::string text = decode_utf8_stream(pending, std::string_view(buf, static_cast<std::size_t>(n)));
            if (!text.empty()) on_output(text);
        }
        if (!pending.empty()) on_output(decode_utf8_lossy(pending));
    }

    auto status = wait_job_process(child);
    pid_slot.store(0);
    // Returns once every holder of the pipe's write end has closed it, which can be after the
    // child's exit; stderr_text must not be read before.
    stderr_reader.join();
    if (!status) return fail(std::move(status.error()));
    return JobProcessOutcome{*status, std::move(stderr_text)};
}

}  // namespace quill::job_process
