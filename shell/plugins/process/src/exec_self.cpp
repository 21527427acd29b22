#include "shell/plugins/exec_self.hpp"

#include <linux/close_range.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/io_result.hpp"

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

// What a new run starts from: the AppImage this run came from (APPIMAGE,
// set by the image's runtime) when it names an executable file, else this
// executable. Inside an AppImage, /proc/self/exe is the binary in the old
// image's mount, which stays the old version after an update replaced the
// image.
std::string program_to_start() {
    const char* app_image = std::getenv("APPIMAGE");
    struct stat st {};
    if (app_image && app_image[0] == '/' && ::stat(app_image, &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(app_image, X_OK) == 0)
        return app_image;
    return "/proc/self/exe";
}

}  // namespace

quill::Status exec_self(const std::vector<std::string>& args) {
    if (args.empty()) return quill::fail("cannot start the program again: no arguments");
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const std::string program = program_to_start();
    end_web_engine_helpers();
    // Descriptors of this run (bus connections, sockets, pipes to children)
    // close at the exec; the three standard ones stay.
    ::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC);
    sigset_t none;
    sigemptyset(&none);
    ::pthread_sigmask(SIG_SETMASK, &none, nullptr);
    ::execv(program.c_str(), argv.data());
    return quill::fail(std::string("cannot start the program again: ") + quill::errno_message());
}

}  // namespace shell::plugins
