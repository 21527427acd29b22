#include "shell/plugins/exec_self.hpp"

#include <linux/close_range.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace shell::plugins {
namespace {

// This process's children whose program is one of the web engine's helpers
// ("WebKitWebProcess", "WebKitNetworkProcess", ...).
std::vector<pid_t> web_engine_helpers() {
    std::vector<pid_t> out;
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
        std::ifstream in(task.path() / "children");
        pid_t pid = 0;
        while (in >> pid) {
            const auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
            if (!ec && exe.filename().string().starts_with("WebKit")) out.push_back(pid);
        }
    }
    return out;
}

// Ends them and waits for them (up to 2 s, then SIGKILL), so the new run
// does not inherit them as children it never reaps. A helper whose launch
// was between fork and exec at the first look shows its own name at the
// next, so the look is repeated until it finds none (a few rounds at most).
void end_web_engine_helpers() {
    for (int round = 0; round < 5; ++round) {
        const auto helpers = web_engine_helpers();
        if (helpers.empty()) return;
        for (pid_t p : helpers) ::kill(p, SIGTERM);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        for (pid_t p : helpers) {
            while (::waitpid(p, nullptr, WNOHANG) == 0) {
                if (std::chrono::steady_clock::now() > deadline) {
                    ::kill(p, SIGKILL);
                    ::waitpid(p, nullptr, 0);
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
    }
}

}  // namespace

quill::Status exec_self(const std::vector<std::string>& args) {
    if (args.empty()) return quill::fail("cannot start the program again: no arguments");
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    end_web_engine_helpers();
    // Descriptors of this run (bus connections, sockets, pipes to children)
    // close at the exec; the three standard ones stay.
    ::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC);
    sigset_t none;
    sigemptyset(&none);
    ::pthread_sigmask(SIG_SETMASK, &none, nullptr);
    ::execv("/proc/self/exe", argv.data());
    return quill::fail(std::string("cannot start the program again: ") + std::strerror(errno));
}

}  // namespace shell::plugins
