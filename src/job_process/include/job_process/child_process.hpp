// Starting a child program: argv only (never through a shell), an optional
// working folder, the back end's environment with pairs set over it, and
// each standard stream from the null device, a pipe, an inherited stream or
// (standard input) a descriptor of the caller's.
//
// A ChildProcess owns the child until it is reaped. Destroying one that was
// never waited for kills it (and its group, when it leads one), takes its id
// out of the job-process registry and reaps it, so an error path never
// leaves a zombie or a registered id behind.
//
// spawn_process is thread-safe: every pipe is made close-on-exec, so a child
// started on another thread at the same moment never inherits the ends of
// this one's pipes. A ChildProcess is used by one thread at a time.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "core/io_result.hpp"
#include "core/result.hpp"
#include "core/unique_fd.hpp"

namespace quill::job_process {

enum class Stdio { null, pipe, inherit };

struct SpawnOptions {
    // A path with a "/" is used as is (a relative one against the back end's
    // working folder, not the child's); a bare name is looked up in PATH.
    std::filesystem::path program;
    std::vector<std::string> args;  // after argv[0], which is `program`
    // argv[0] when it should differ from `program`: the path a program was
    // named by, started through its resolved target (multi-call programs
    // read the name they were called by).
    std::optional<std::string> arg0;
    std::optional<std::filesystem::path> work_dir;
    // Set over the inherited environment, in order; a later pair with the
    // same name replaces an earlier one.
    std::vector<std::pair<std::string, std::string>> env;
    Stdio stdin_mode = Stdio::null;
    int stdin_fd = -1;  // >= 0: standard input reads this (borrowed) descriptor instead
    Stdio stdout_mode = Stdio::pipe;
    Stdio stderr_mode = Stdio::pipe;
    int stdout_fd = -1;  // >= 0: standard output writes this (borrowed) descriptor instead
    int stderr_fd = -1;  // >= 0: the same for standard error
    // The child leads a new process group whose id is its pid.
    bool new_process_group = false;
};

class ChildProcess {
public:
    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&&) = delete;
    ChildProcess(const ChildProcess&) = delete;
    ~ChildProcess();

    pid_t pid() const { return pid_; }
    bool leads_group() const { return leads_group_; }

    // The parent's ends of the pipes asked for (empty otherwise); take them
    // to hand them to reader threads.
    UniqueFd& stdin_pipe() { return stdin_; }
    UniqueFd& stdout_pipe() { return stdout_; }
    UniqueFd& stderr_pipe() { return stderr_; }

    // Reaps the child (blocking; interrupted waits are repeated) and gives
    // the raw wait status. After the first success the same status is
    // returned again. Fails with the system's error text; the child is then
    // treated as gone (it is no longer ours to kill).
    Result<int> wait();
    bool reaped() const { return reaped_; }

private:
    friend IoResult<ChildProcess> spawn_process(const SpawnOptions& options);
    ChildProcess(pid_t pid, bool leads_group) : pid_(pid), leads_group_(leads_group) {}

    pid_t pid_ = 0;
    bool leads_group_ = false;
    bool reaped_ = false;
    int status_ = 0;
    UniqueFd stdin_, stdout_, stderr_;
};

// Starts the child. Fails with the system's error for a pipe, the working
// folder or the program itself (a missing program gives ENOENT).
IoResult<ChildProcess> spawn_process(const SpawnOptions& options);

// Starts a program that is left to run on its own (an editor, Blender's
// window): one unnamed thread only waits for it, so it is reaped when it
// ends, and it keeps running when the caller returns or the application
// exits. It is not a job process and no cancel reaches it. Fails like
// spawn_process.
IoResult<> spawn_detached(const SpawnOptions& options);

}  // namespace quill::job_process
