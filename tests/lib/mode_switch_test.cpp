/*
 * Checks how the command line selects desktop, coordinator or worker mode, first through
 * choose_mode alone and then by starting the real executable. The process tests compare the exit
 * code and the text on standard error.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>

#include "lib/run.hpp"

namespace quill {
namespace {

TEST(ModeSwitch, SecondArgumentChoosesTheMode) {
    struct Case {
        std::vector<std::string> args;
        Mode mode;
        std::string endpoint, cache;
    };
    // The flag counts only directly after the program name and must match byte for byte; another
    // case, a trailing space or a stray byte gives the desktop. A worker needs both endpoint and
    // cache folder. With the endpoint alone the mode is worker_usage, and the endpoint is left
    // empty in the result.
    const Case cases[] = {
        {{"qm"}, Mode::desktop, "", ""},
        {{"qm", "--quillmark-rpc-coordinator"}, Mode::coordinator, "", ""},
        {{"qm", "--quillmark-rpc-coordinator", "--quillmark-rpc-worker", "x"}, Mode::coordinator, "", ""},
        {{"qm", "--quillmark-rpc-worker"}, Mode::worker_usage, "", ""},
        {{"qm", "--quillmark-rpc-worker", "127.0.0.1:50052"}, Mode::worker_usage, "", ""},
        {{"qm", "--quillmark-rpc-worker", "127.0.0.1:50052", "/c"}, Mode::worker, "127.0.0.1:50052", "/c"},
        {{"qm", "--quillmark-rpc-worker", "127.0.0.1:50052", "/c", "extra"}, Mode::worker, "127.0.0.1:50052", "/c"},
        {{"qm", "story.fountain", "--quillmark-rpc-coordinator"}, Mode::desktop, "", ""},
        {{"qm", "--QUILLMARK-RPC-COORDINATOR"}, Mode::desktop, "", ""},
        {{"qm", "--quillmark-rpc-coordinator "}, Mode::desktop, "", ""},
        {{"qm", "--quillmark-rpc-worker\xff"}, Mode::desktop, "", ""},
    };
    for (const auto& c : cases) {
        auto got = choose_mode(c.args);
        // Joined only to show the failing command line in the message.
        std::string line;
        for (auto& a : c.args) line += a + " ";
        EXPECT_EQ(got.mode, c.mode) << line;
        EXPECT_EQ(got.endpoint, c.endpoint) << line;
        EXPECT_EQ(got.cache_dir, c.cache) << line;
    }
}

struct Outcome {
    int code;
    std::string err;
};

// Runs the real executable with `args` and collects its exit code and stderr.
Outcome run_exe(std::vector<std::string> args) {
    int pipefd[2];
    EXPECT_EQ(pipe(pipefd), 0);
    pid_t pid = fork();
    if (pid == 0) {
        // Standard input at its end: a coordinator child then ends at once.
        const int null_in = open("/dev/null", O_RDONLY);
        dup2(null_in, 0);
        dup2(pipefd[1], 2);
        close(pipefd[0]);
        // execv wants a list ended by a null pointer. The entries point into args, which stays
        // alive until the program is replaced.
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(QUILLMARK_EXE));
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(QUILLMARK_EXE, argv.data());
        // Reached only when execv fails. _exit leaves without running the exit handlers and
        // flushing the buffers copied from the test process.
        _exit(127);
    }
    // The parent must close its own write end, or the read loop would never see the end of the
    // output.
    close(pipefd[1]);
    std::string err;
    std::array<char, 4096> buf;
    ssize_t n;
    while ((n = read(pipefd[0], buf.data(), buf.size())) > 0) err.append(buf.data(), static_cast<size_t>(n));
    close(pipefd[0]);
    // Waiting comes after reading: a child that filled the pipe would block, and a parent already
    // waiting for it would never return.
    int status = 0;
    waitpid(pid, &status, 0);
    // A child ended by a signal has no exit code and is reported as -1.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, err};
}

TEST(ModeSwitch, ExecutableExitCodesAndUsage) {
    auto alone = run_exe({"--quillmark-rpc-worker"});
    EXPECT_EQ(alone.code, 2);
    EXPECT_EQ(alone.err, "usage: --quillmark-rpc-worker <ip:port> <cache-dir>\n");

    auto endpoint_only = run_exe({"--quillmark-rpc-worker", "127.0.0.1:1"});
    EXPECT_EQ(endpoint_only.code, 2);
    EXPECT_EQ(endpoint_only.err, alone.err);

    // The coordinator takes nothing from its command line and ends with its
    // input; the worker reports in its own prefix and never serves beyond
    // loopback (arguments after the cache folder are ignored).
    auto coordinator = run_exe({"--quillmark-rpc-coordinator", "ignored"});
    EXPECT_EQ(coordinator.code, 0);
    EXPECT_EQ(coordinator.err, "");
    auto worker = run_exe({"--quillmark-rpc-worker", "192.168.1.1:1", "/tmp", "fifth"});
    EXPECT_EQ(worker.code, 2);
    // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(worker.err.rfind("rpc worker: ", 0), 0u) << worker.err;
}

}  // namespace
}  // namespace quill
