#include "shell/plugins/exec_self.hpp"

#include <linux/close_range.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace shell::plugins {

quill::Status exec_self(const std::vector<std::string>& args) {
    if (args.empty()) return quill::fail("cannot start the program again: no arguments");
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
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
