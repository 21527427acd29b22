/*
 * Starts child programs through posix_spawn and owns them until they are reaped. spawn_process
 * collects the stream, folder, signal and group settings, builds the argument and environment
 * arrays, and hands the new pid and the parent's pipe ends to a ChildProcess. From then on either
 * wait() reaps the child or the destructor kills it first and then waits. spawn_detached builds on
 * both by giving the child to a thread that does nothing but wait.
 */
#include "job_process/child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <thread>

#include "core/io_result.hpp"
#include "core/private_files.hpp"
#include "job_process/job_registry.hpp"

extern char** environ;

namespace quill::job_process {
namespace fs = std::filesystem;

namespace {

// The environment block: ours, then the pairs set over it in order.
std::vector<std::string> child_environment(const std::vector<std::pair<std::string, std::string>>& pairs) {
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
    for (const auto& [name, value] : pairs) {
        // The "=" keeps a name from matching a longer one: "PATH=" does not match "PATH_EXTRA=x".
        // A pair appended here is itself found by later pairs, so A=1 followed by A=2 leaves just
        // A=2.
        const std::string prefix = name + "=";
        bool replaced = false;
        for (auto& entry : env)
            if (entry.starts_with(prefix)) {
                entry = prefix + value;
                replaced = true;
                break;
            }
        if (!replaced) env.push_back(prefix + value);
    }
    return env;
}

// The result points into `texts`, which must outlive it and stay unchanged until the spawn is
// done. The closing null marks the end of the array for posix_spawn.
std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> out;
    out.reserve(texts.size() + 1);
    for (auto& t : texts) out.push_back(t.data());
    out.push_back(nullptr);
    return out;
}

// Ties the destroy call to scope, so each early return in spawn_process frees the actions.
struct FileActions {
    posix_spawn_file_actions_t value;
    FileActions() { posix_spawn_file_actions_init(&value); }
    ~FileActions() { posix_spawn_file_actions_destroy(&value); }
};

struct SpawnAttr {
    posix_spawnattr_t value;
    SpawnAttr() { posix_spawnattr_init(&value); }
    ~SpawnAttr() { posix_spawnattr_destroy(&value); }
};

// One standard stream of the child. For a pipe, `parent_end` receives the
// end the back end keeps; the child's end is closed after the start.
int plan_stream(FileActions& actions, int target, Stdio mode, UniqueFd& parent_end, UniqueFd& child_end) {
    switch (mode) {
    case Stdio::inherit:
        return 0;
    case Stdio::null:
        return posix_spawn_file_actions_addopen(&actions.value, target, "/dev/null",
                                                target == 0 ? O_RDONLY : O_WRONLY, 0);
    case Stdio::pipe: {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
        const bool child_reads = target == 0;
        parent_end.reset(child_reads ? fds[1] : fds[0]);
        child_end.reset(child_reads ? fds[0] : fds[1]);
        // The duplicate on `target` does not inherit close-on-exec, so the child keeps its stream
        // while the original pipe descriptors close when the program is executed.
        return posix_spawn_file_actions_adddup2(&actions.value, child_end.get(), target);
    }
    }
    return EINVAL;
}

}  // namespace

// The source is left with pid 0 and marked reaped, so its destructor neither signals nor waits for
// a child that now belongs to the new object.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, 0)),
      leads_group_(other.leads_group_),
      reaped_(std::exchange(other.reaped_, true)),
      status_(other.status_),
      stdin_(std::move(other.stdin_)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)) {}

ChildProcess::~ChildProcess() {
    if (pid_ <= 0 || reaped_) return;
    if (leads_group_) kill_process_group(pid_);
    else ::kill(pid_, SIGKILL);
    // Unregistering comes before the reaping wait: once reaped, the number may be given to another
    // process, and a kill through the registry could then hit that one.
    unregister_job_process(pid_);
    (void)wait();
}

Result<int> ChildProcess::wait() {
    if (reaped_) return status_;
    int status = 0;
    for (;;) {
        pid_t r = ::waitpid(pid_, &status, 0);
        if (r == pid_) break;
        if (r < 0 && errno == EINTR) continue;
        const int e = r < 0 ? errno : ECHILD;
        reaped_ = true;  // not ours any more: never signal that number again
        return fail(errno_text(e));
    }
    reaped_ = true;
    status_ = status;
    return status;
}

IoResult<ChildProcess> spawn_process(const SpawnOptions& options) {
    FileActions actions;
    SpawnAttr attr;
    // The child's ends close when this function returns. If the parent kept the write end of an
    // output pipe, a reader would never see end of file, even after the child had exited.
    UniqueFd in_parent, in_child, out_parent, out_child, err_parent, err_child;

    int rc = 0;
    // A given descriptor wins over the stream's mode. From here on rc carries the first error, and
    // the later steps are skipped once it is set.
    if (options.stdin_fd >= 0) rc = posix_spawn_file_actions_adddup2(&actions.value, options.stdin_fd, 0);
    else rc = plan_stream(actions, 0, options.stdin_mode, in_parent, in_child);
    if (rc == 0 && options.stdout_fd >= 0) rc = posix_spawn_file_actions_adddup2(&actions.value, options.stdout_fd, 1);
    else if (rc == 0) rc = plan_stream(actions, 1, options.stdout_mode, out_parent, out_child);
    if (rc == 0 && options.stderr_fd >= 0) rc = posix_spawn_file_actions_adddup2(&actions.value, options.stderr_fd, 2);
    else if (rc == 0) rc = plan_stream(actions, 2, options.stderr_mode, err_parent, err_child);
    if (rc == 0 && options.work_dir) rc = posix_spawn_file_actions_addchdir_np(&actions.value, options.work_dir->c_str());
    if (rc != 0) return std::unexpected(errno_code(rc));

    // The child starts with no blocked signals and the usual dispositions,
    // whatever this process ignores (SIGPIPE above all).
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    sigset_t mask;
    sigemptyset(&mask);
    posix_spawnattr_setsigmask(&attr.value, &mask);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int sig : {SIGPIPE, SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2, SIGCHLD, SIGALRM, SIGTSTP,
                    SIGTTIN, SIGTTOU, SIGXFSZ})
        sigaddset(&defaults, sig);
    posix_spawnattr_setsigdefault(&attr.value, &defaults);
    if (options.new_process_group) {
        flags |= POSIX_SPAWN_SETPGROUP;
        // Group 0 stands for the child's own pid, which is what lets the destructor pass that pid
        // to kill_process_group.
        posix_spawnattr_setpgroup(&attr.value, 0);
    }
    posix_spawnattr_setflags(&attr.value, flags);

    const std::string program_text = options.program.string();
    const bool has_slash = program_text.find('/') != std::string::npos;
    fs::path exec_path = options.program;
    // The change of folder happens in the child before the program is executed. Left relative,
    // "bin/tool" with the work folder "/tmp/job" would be looked up as "/tmp/job/bin/tool".
    // argv[0] still gets the text as it was given.
    if (has_slash && exec_path.is_relative()) {
        std::error_code ec;
        auto absolute = fs::absolute(exec_path, ec);
        if (!ec) exec_path = absolute;
    }

    std::vector<std::string> argv_text;
    argv_text.push_back(options.arg0 ? *options.arg0 : program_text);
    for (const auto& a : options.args) argv_text.push_back(a);
    auto argv = pointers(argv_text);
    auto env_text = child_environment(options.env);
    auto envp = pointers(env_text);

    pid_t pid = 0;
    // The PATH search for a bare name uses this process's PATH; one set through options.env
    // reaches the child but does not steer the search.
    rc = has_slash ? posix_spawn(&pid, exec_path.c_str(), &actions.value, &attr.value, argv.data(), envp.data())
                   : posix_spawnp(&pid, exec_path.c_str(), &actions.value, &attr.value, argv.data(), envp.data());
    if (rc != 0) return std::unexpected(errno_code(rc));

    // From this point the child has an owner, so any path that drops it also kills and reaps it.
    ChildProcess child(pid, options.new_process_group);
    child.stdin_ = std::move(in_parent);
    child.stdout_ = std::move(out_parent);
    child.stderr_ = std::move(err_parent);
    return child;
}

IoResult<> spawn_detached(const SpawnOptions& options) {
    auto child = spawn_process(options);
    if (!child) return std::unexpected(child.error());
    // The thread owns the child and must wait before letting go of it: destroying an unreaped
    // ChildProcess would kill the program that is meant to run on.
    std::thread([child = std::move(*child)]() mutable { (void)child.wait(); }).detach();
    return {};
}

}  // namespace quill::job_process
