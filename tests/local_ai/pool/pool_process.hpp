// The real executable in one of its child modes, driven through real pipes:
// lines written to its standard input, lines read from its standard output
// and standard error with a generous limit, its exit code.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// Starts a program with its standard input, output and error on three pipes and lets a test talk
// to it line by line. Output is consumed as lines are read, while error text only accumulates, so
// it can be searched again at any later time. One private reader serves both streams, and each
// wait is bounded by a limit. The object owns the child: one that has not been reaped through
// wait() is killed on destruction. Two helpers find a loopback port and probe it until something
// accepts there.
extern char** environ;

namespace quill::testing {

// Long enough for a loaded machine; tests never measure time with it.
inline constexpr std::chrono::seconds k_patience{60};

// Another program than the executable (the namespace tests start lenders
// through `ip netns exec`).
struct Program {
    std::string path;
};

class PoolProcess {
public:
    explicit PoolProcess(std::vector<std::string> args, std::vector<std::string> env = {})
        : PoolProcess(Program{QUILLMARK_EXE}, std::move(args), std::move(env)) {}
    PoolProcess(const Program& program, std::vector<std::string> args, std::vector<std::string> env = {}) {
        int in[2], out[2], err[2];
        // Close-on-exec keeps the raw pipe ends out of the child. If it inherited the write end of
        // its own input, it would never see that input end.
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        // The duplicates on 0, 1 and 2 do not carry close-on-exec, so exactly these survive into
        // the program.
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_adddup2(&fa, err[1], 2);
        std::vector<char*> argv;
        // argv holds pointers into this copy and into args, so both must stay alive and unchanged
        // until the spawn. The path goes in as argv[0]; callers pass only what follows it.
        std::string path = program.path;
        argv.push_back(path.data());
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        // Filled completely before envp takes pointers into it, since growing the vector would
        // move the strings.
        std::vector<std::string> env_text;
        for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
        for (auto& e : env) env_text.push_back(e);
        std::vector<char*> envp;
        for (auto& e : env_text) envp.push_back(e.data());
        envp.push_back(nullptr);
        if (posix_spawn(&pid_, path.c_str(), &fa, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        ::close(in[0]);
        ::close(out[1]);
        ::close(err[1]);
        // The parent's copies of the child's ends are closed by now; with out[1] or err[1] still
        // open here, reading would never reach the end of the stream.
        in_ = in[1];
        out_ = out[0];
        err_ = err[0];
    }
    ~PoolProcess() {
        // Once wait() has reaped the child, its pid may belong to another process, so it must not
        // be signalled.
        if (pid_ > 0 && !exited_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        for (int fd : {in_, out_, err_})
            if (fd >= 0) ::close(fd);
    }
    PoolProcess(const PoolProcess&) = delete;
    PoolProcess& operator=(const PoolProcess&) = delete;

    pid_t pid() const { return pid_; }

    bool write(const std::string& text) {
        std::string_view rest = text;
        while (!rest.empty()) {
            // A pipe may take only part of the text, so the loop continues with the remainder.
            const ssize_t n = ::write(in_, rest.data(), rest.size());
            if (n <= 0) return false;
            rest.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }
    bool line(const std::string& text) { return write(text + "\n"); }
    void close_input() {
        if (in_ >= 0) ::close(in_);
        // Makes a second call harmless and keeps the destructor from closing a reused descriptor.
        in_ = -1;
    }

    // The next line of standard output; none at its end or after `limit`.
    std::optional<std::string> read_line(std::chrono::milliseconds limit = k_patience) {
        return next_line(out_, out_buf_, limit);
    }
    // Standard error until it ends (the process has exited) or `limit`.
    std::string read_all_err(std::chrono::milliseconds limit = k_patience) {
        // Each pass waits for one more newline with the full limit again; the text itself stays in
        // err_buf_.
        while (next_line(err_, err_buf_, limit, /*keep=*/true)) {
        }
        return err_buf_;
    }
    // Standard error until a line holding `needle` arrived.
    bool wait_err(const std::string& needle, std::chrono::milliseconds limit = k_patience) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        // Searches everything received so far, so a line that arrived before this call counts too.
        while (err_buf_.find(needle) == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            // The stream may end with the needle in a last line that has no newline, hence one
            // more look.
            if (!next_line(err_, err_buf_, left, true)) return err_buf_.find(needle) != std::string::npos;
        }
        return true;
    }
    // Reads nothing itself: it holds only what read_all_err and wait_err have taken in.
    const std::string& err_so_far() const { return err_buf_; }

    // The exit code; -1 for a signal or when it did not end within `limit`.
    int wait(std::chrono::milliseconds limit = k_patience) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!exited_) {
            int status = 0;
            // Polls without blocking so the limit can apply. The status is kept, so later calls
            // return the same code without reaping twice.
            const pid_t r = ::waitpid(pid_, &status, WNOHANG);
            if (r == pid_) {
                exited_ = true;
                status_ = status;
                break;
            }
            if (std::chrono::steady_clock::now() > deadline) return -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
    }

private:
    static std::optional<std::string> next_line(int fd, std::string& buf, std::chrono::milliseconds limit,
                                                bool keep = false) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        // With keep, nothing is removed, so only a newline arriving during this call counts. If
        // buf holds "a\nb", scanned is 3, and a chunk "c\n" ends the wait with the newline at
        // index 4.
        std::size_t scanned = keep ? buf.size() : 0;
        for (;;) {
            if (!keep) {
                if (auto nl = buf.find('\n'); nl != std::string::npos) {
                    std::string line = buf.substr(0, nl);
                    // One read can bring several lines: from "a\nb\n" this call returns "a", and
                    // the next returns "b" without touching the pipe.
                    buf.erase(0, nl + 1);
                    return line;
                }
            } else if (buf.find('\n', scanned) != std::string::npos) {
                return std::string();
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
            char chunk[8192];
            const ssize_t n = ::read(fd, chunk, sizeof chunk);
            // At the end of the stream an unfinished line is not returned, but stays in buf.
            if (n <= 0) return std::nullopt;
            buf.append(chunk, static_cast<std::size_t>(n));
        }
    }

    pid_t pid_ = -1;
    int in_ = -1, out_ = -1, err_ = -1;
    std::string out_buf_, err_buf_;
    bool exited_ = false;
    int status_ = 0;
};

// A free TCP port on 127.0.0.1 (reserved only for the moment of asking).
inline std::uint16_t free_loopback_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // The port stays 0, which makes the kernel pick a free one at bind; getsockname then reads it
    // back.
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

// True once something accepts TCP connections on 127.0.0.1:`port`.
inline bool wait_listening(std::uint16_t port, std::chrono::milliseconds limit = k_patience) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        // Each attempt uses a fresh socket, because one whose connect failed cannot be relied on
        // for another. The successful probe is a real connection that the listener sees open and
        // close.
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        ::close(fd);
        if (ok) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

}  // namespace quill::testing
