// A small child program for the job-process tests. Each mode does one thing
// a real job might do to its parent:
//   split-utf8          a 3-byte character cut at byte 4096, an invalid byte,
//                       an incomplete character at the very end
//   grandchild FILE     starts a child that stays in the group with its
//                       output closed, writes its pid to FILE, says "ready"
//                       and sleeps
//   escape FILE         the same, but the grandchild leaves the group
//                       (setsid) and keeps standard output open
//   stderr N            writes N bytes of two-byte characters then "END" to
//                       standard error
//   stdout N            writes N bytes to standard output
//   kill-self           ends itself with SIGKILL
//   exit N              exits with code N
//   env NAME...         prints CWD=<cwd> and NAME=<value> lines
//   cat                 copies standard input to standard output
//   sleep               sleeps for ten minutes
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void write_all(int fd, const std::string& s) {
    std::size_t off = 0;
    while (off < s.size()) {
        ssize_t n = ::write(fd, s.data() + off, s.size() - off);
        if (n <= 0) std::_Exit(70);
        off += static_cast<std::size_t>(n);
    }
}

void write_pid_file(const char* file, pid_t pid) {
    std::string text = std::to_string(pid);
    int fd = ::open(file, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) std::_Exit(71);
    write_all(fd, text);
    ::close(fd);
}

int grandchild(const char* file, bool escape) {
    pid_t pid = ::fork();
    if (pid < 0) return 72;
    if (pid == 0) {
        if (escape) {
            ::setsid();
        } else {
            int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, 1);
            ::dup2(null, 2);
        }
        ::sleep(600);
        std::_Exit(0);
    }
    write_pid_file(file, pid);
    write_all(1, "ready\n");
    ::sleep(600);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 64;
    const std::string mode = argv[1];
    if (mode == "split-utf8") {
        // 4,095 ASCII bytes and the first byte of U+20AC in one atomic write:
        // a 4,096-byte read ends exactly inside the character.
        write_all(1, std::string(4095, 'a') + "\xE2");
        write_all(1, std::string("\x82\xAC") + "\nbad\xFF\nend\xE2\x82");
        return 0;
    }
    if (mode == "grandchild" && argc == 3) return grandchild(argv[2], false);
    if (mode == "escape" && argc == 3) return grandchild(argv[2], true);
    if (mode == "stderr" && argc == 3) {
        const std::size_t n = std::strtoull(argv[2], nullptr, 10);
        std::string chunk;
        for (int i = 0; i < 4096; ++i) chunk += "\xC3\xA9";  // é
        std::size_t written = 0;
        while (written < n) {
            write_all(2, chunk);
            written += chunk.size();
        }
        write_all(2, "END");
        return 0;
    }
    if (mode == "stdout" && argc == 3) {
        const std::size_t n = std::strtoull(argv[2], nullptr, 10);
        const std::string chunk(65536, 'o');
        for (std::size_t written = 0; written < n; written += chunk.size())
            write_all(1, chunk.substr(0, std::min(chunk.size(), n - written)));
        return 0;
    }
    if (mode == "kill-self") {
        ::raise(SIGKILL);
        return 0;
    }
    if (mode == "exit" && argc == 3) return std::atoi(argv[2]);
    if (mode == "env") {
        char cwd[4096];
        if (!::getcwd(cwd, sizeof cwd)) return 73;
        std::string out = std::string("CWD=") + cwd + "\n";
        for (int i = 2; i < argc; ++i) {
            const char* v = std::getenv(argv[i]);
            out += std::string(argv[i]) + "=" + (v ? v : "<unset>") + "\n";
        }
        write_all(1, out);
        return 0;
    }
    if (mode == "cat") {
        char buf[4096];
        for (;;) {
            ssize_t n = ::read(0, buf, sizeof buf);
            if (n <= 0) break;
            write_all(1, std::string(buf, static_cast<std::size_t>(n)));
        }
        return 0;
    }
    if (mode == "sleep") {
        ::sleep(600);
        return 0;
    }
    return 64;
}
