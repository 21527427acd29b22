// The body of a download on its way to the partial file: each byte is fed to
// the SHA-256 state and written, in order, on a thread of its own
// ("models-dl-write"), so that hashing never holds up the receiving thread
// (the TLS decryption runs there) and the two keep pace on different cores.
//
// The bytes are copied into buffers of 1 MiB. The thread takes a full
// buffer, or the one being filled whenever it has nothing else to do, so
// the file keeps up with what was received (also while the server pauses).
// At most four full buffers wait, and put() blocks while they do, so the
// memory used stays under about 6 MiB and a slow disk slows the download.
// Where no thread can be started (or `inline_work` asks for it) put()
// hashes and writes on the owner's thread.
//
// One owner: put(), finish() and the destructor are called from one thread.
// The destructor first writes everything put (unless a write failed), so
// the file holds all that was received (a partial download to resume from).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "core/sha256.hpp"

namespace quill::models {

class HashingWriter {
public:
    enum class Threading { own_thread, inline_work };

    // `fd` and `sha` are written and updated until finish() returns or the
    // writer is destroyed; both must outlive it.
    HashingWriter(int fd, Sha256& sha, Threading threading = Threading::own_thread);
    ~HashingWriter();
    HashingWriter(const HashingWriter&) = delete;
    HashingWriter& operator=(const HashingWriter&) = delete;

    // Hands the bytes on. A write that failed (nothing more is written
    // then) gives its error from the call that learns of it on, at the
    // latest finish().
    std::error_code put(std::string_view bytes);
    // Writes and hashes everything put so far; the first write error.
    std::error_code finish();

private:
    static constexpr std::size_t k_buffer_bytes = 1u << 20;
    static constexpr std::size_t k_waiting_buffers = 4;

    std::error_code consume(std::string_view bytes);  // hash and write
    void run();

    // constant after construction
    int fd_;
    Sha256& sha_;
    std::thread thread_;  // not joinable: the work is done inline
    std::error_code inline_error_;  // inline work only: the owner's

    std::mutex mutex_;
    std::condition_variable changed_;
    // guarded by mutex_
    std::string filling_;
    std::deque<std::string> waiting_;  // full buffers, oldest first
    std::vector<std::string> spare_;
    bool busy_ = false;  // the thread is on a buffer it took
    bool stop_ = false;
    std::error_code error_;
};

}  // namespace quill::models
