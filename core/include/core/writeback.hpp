// Starting a file's writeback while it is written: every `step` bytes the
// kernel is asked to begin writing the file's dirty pages to the disk
// (sync_file_range with SYNC_FILE_RANGE_WRITE, which waits for nothing), so
// that a large file's final fsync waits for its last stretch only rather
// than for the whole file, and the disk works while the writer still does.
// It never replaces that fsync: nothing here says the bytes are on the disk.
//
// One owner per file; not thread-safe.
#pragma once

#include <cstdint>

namespace quill {

class WritebackStarter {
public:
    static constexpr std::uint64_t k_default_step = std::uint64_t{32} << 20;

    explicit WritebackStarter(int fd, std::uint64_t step = k_default_step) : fd_(fd), step_(step) {}

    // Notes `n` more bytes written to the file; starts its writeback when a
    // step is full. Failures are ignored (the fsync reports what matters).
    void wrote(std::uint64_t n);

private:
    int fd_;
    std::uint64_t step_;
    std::uint64_t unsubmitted_ = 0;
};

}  // namespace quill
