// The download's writer against the plain order it stands in for (hash each
// piece, then write it): the same file and the same hash for any way the
// bytes arrive, on its own thread and inline; the first write error comes
// back and nothing is written after it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>

#include <string>
#include <thread>
#include <vector>

#include "core/sha256.hpp"
#include "core/unique_fd.hpp"
#include "models/hashing_writer.hpp"
#include "temp_folder.hpp"

namespace quill::models {
namespace {

using Threading = HashingWriter::Threading;

std::string pattern(std::size_t n) {
    std::string s(n, '\0');
    std::uint32_t x = 2463534242u;
    for (auto& c : s) {
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        c = static_cast<char>(x);
    }
    return s;
}

std::string sha_of(std::string_view bytes) {
    Sha256 sha;
    sha.update(bytes.data(), bytes.size());
    return sha.hex_digest();
}

std::string read_all(const std::filesystem::path& path) {
    std::string out;
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    char buf[65536];
    for (ssize_t n; (n = ::read(fd.get(), buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    return out;
}

struct Arrival {
    const char* name;
    std::size_t total;
    std::vector<std::size_t> pieces;  // repeated until `total` is put
};

const Arrival k_arrivals[] = {
    {"nothing", 0, {1}},
    {"one byte", 1, {1}},
    {"tls records", 3u << 20, {16384}},
    {"exactly one buffer", 1u << 20, {1u << 20}},
    {"one buffer and a byte", (1u << 20) + 1, {1u << 20, 1}},
    {"odd pieces past the waiting buffers", 9u << 20, {1, 65537, 3u << 20, 7, 262144}},
    {"one large piece", 7u << 20, {7u << 20}},
};

class HashingWriterTest : public ::testing::TestWithParam<Threading> {};
INSTANTIATE_TEST_SUITE_P(Both, HashingWriterTest, ::testing::Values(Threading::own_thread, Threading::inline_work),
                         [](const auto& info) { return info.param == Threading::own_thread ? "own_thread" : "inline"; });

TEST_P(HashingWriterTest, WritesAndHashesWhatThePlainOrderWould) {
    testing::TempFolder dir;
    for (const Arrival& a : k_arrivals) {
        const std::string bytes = pattern(a.total);
        const auto path = dir / "out.bin";
        UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        ASSERT_TRUE(fd);
        Sha256 sha;
        {
            HashingWriter writer(fd.get(), sha, GetParam());
            std::size_t at = 0;
            for (std::size_t i = 0; at < bytes.size(); ++i) {
                const std::size_t n = std::min(a.pieces[i % a.pieces.size()], bytes.size() - at);
                ASSERT_FALSE(writer.put(std::string_view(bytes).substr(at, n))) << a.name;
                at += n;
            }
            ASSERT_FALSE(writer.finish()) << a.name;
            EXPECT_EQ(sha.hex_digest(), sha_of(bytes)) << a.name;
        }
        EXPECT_EQ(read_all(path), bytes) << a.name;
    }
}

// A download that stops (cancelled, stalled) keeps all it received.
TEST_P(HashingWriterTest, EverythingPutIsWrittenWhenTheWriterGoesUnfinished) {
    testing::TempFolder dir;
    const std::string bytes = pattern((5u << 20) + 12345);
    const auto path = dir / "partial.bin";
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    Sha256 sha;
    {
        HashingWriter writer(fd.get(), sha, GetParam());
        ASSERT_FALSE(writer.put(bytes));
    }
    EXPECT_EQ(read_all(path), bytes);
    EXPECT_EQ(sha.hex_digest(), sha_of(bytes));
}

// One put of more than the waiting buffers hold, handed to a writer that
// has gone back to sleep: put() must wake it before it waits for room.
TEST_P(HashingWriterTest, ALargePutWakesTheWriterBeforeWaitingForRoom) {
    testing::TempFolder dir;
    const std::string bytes = pattern((7u << 20) + 99);
    const auto path = dir / "large.bin";
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    Sha256 sha;
    HashingWriter writer(fd.get(), sha, GetParam());
    ASSERT_FALSE(writer.put(std::string_view(bytes).substr(0, 1)));
    // The first byte in the file: the writer has taken it and sleeps again.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::filesystem::file_size(path) < 1 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_FALSE(writer.put(std::string_view(bytes).substr(1)));
    ASSERT_FALSE(writer.finish());
    EXPECT_EQ(read_all(path), bytes);
    EXPECT_EQ(sha.hex_digest(), sha_of(bytes));
}

// While the server pauses, what came before it is in the file already (no
// finish(): the writer takes a buffer that is not full when it has nothing
// else to do).
TEST_P(HashingWriterTest, TheFileKeepsUpWhileNothingMoreArrives) {
    testing::TempFolder dir;
    const std::string bytes = pattern(2'000'000);
    const auto path = dir / "paused.bin";
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    Sha256 sha;
    HashingWriter writer(fd.get(), sha, GetParam());
    ASSERT_FALSE(writer.put(bytes));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::filesystem::file_size(path) < bytes.size() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(read_all(path), bytes);
    ASSERT_FALSE(writer.finish());
    EXPECT_EQ(sha.hex_digest(), sha_of(bytes));
}

TEST_P(HashingWriterTest, AFailedWriteIsReportedFromThenOn) {
    // Every write to /dev/full fails with "no space".
    UniqueFd full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(full);
    Sha256 sha;
    HashingWriter writer(full.get(), sha, GetParam());
    const std::string bytes = pattern(12u << 20);
    std::error_code seen;
    for (std::size_t at = 0; at < bytes.size() && !seen; at += 65536)
        seen = writer.put(std::string_view(bytes).substr(at, 65536));
    EXPECT_EQ(writer.finish(), std::errc::no_space_on_device);
    if (seen) {
        EXPECT_EQ(seen, std::errc::no_space_on_device);
    }
    EXPECT_EQ(writer.put("more"), std::errc::no_space_on_device);
    EXPECT_EQ(writer.finish(), std::errc::no_space_on_device);
}

// A write that fails part-way (here at the file size limit) leaves the file
// a prefix of what was put, in order, with nothing written past the gap.
TEST_P(HashingWriterTest, TheFileStaysAPrefixOfWhatWasPut) {
    testing::TempFolder dir;
    const auto path = dir / "limited.bin";
    const std::string bytes = pattern(9u << 20);
    constexpr rlim_t k_limit = (5u << 20) / 2;  // inside the third buffer
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        const struct rlimit limit{k_limit, k_limit};
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(2);
        UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        Sha256 sha;
        HashingWriter writer(fd.get(), sha, GetParam());
        std::error_code e;
        for (std::size_t at = 0; at < bytes.size() && !e; at += 300000)
            e = writer.put(std::string_view(bytes).substr(at, 300000));
        if (!e) e = writer.finish();
        ::_exit(e == std::errc::file_too_large ? 0 : 3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the limit's error (EFBIG) comes back";
    EXPECT_EQ(read_all(path), bytes.substr(0, k_limit));
}

}  // namespace
}  // namespace quill::models
