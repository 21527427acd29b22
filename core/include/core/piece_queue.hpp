// A body that arrives in numbered pieces on one thread and is read, in
// order, on another while it arrives: a page's large request body, handed
// to its command before the last piece is in.
//
// Piece i holds bytes [i * piece_size, +piece_size) of `size` (the last one
// shorter). At most `room` pieces wait to be read: piece i may be put only
// once every piece before i - room + 1 has been read; until then the sender
// holds it back (`fits` says so) and retries when `on_room` tells it, so a
// slow reader slows the sender instead of filling memory. A reader that
// waits `patience` without a new piece fails with "the call's body stopped
// arriving". A body that failed, or one whose reader is gone (the queue is
// destroyed), takes no more pieces.
//
// Thread-safe: sender calls from any thread, one reader at a time (one
// after another from different threads is fine).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "core/byte_source.hpp"
#include "core/ipc_args.hpp"
#include "core/result.hpp"

namespace quill {

inline constexpr std::string_view k_body_stopped = "the call's body stopped arriving";

class PieceQueue final : public ByteSource {
public:
    // piece_size > 0 and room > 0.
    PieceQueue(std::uint64_t size, std::size_t piece_size, std::size_t room, std::chrono::milliseconds patience);
    // Tells `on_room` one last time, so that held-back pieces learn that no
    // one reads them any more.
    ~PieceQueue() override;
    PieceQueue(const PieceQueue&) = delete;
    PieceQueue& operator=(const PieceQueue&) = delete;

    std::uint64_t size() const { return size_; }
    std::uint64_t piece_count() const { return count_; }
    // The length of piece `index` (< piece_count()).
    std::size_t piece_length(std::uint64_t index) const;

    // --- sender
    enum class Fit { now, later };
    // Whether piece `index` may be put now, must wait for room, or is
    // refused: "the body's piece <index> is past its end", "the body's
    // piece <index> came twice", or the body's failure.
    Result<Fit> fits(std::uint64_t index) const;
    // Puts piece `index`, which must fit now and be exactly its length
    // ("the body's piece <index> has <n> bytes, not <m>"); otherwise as
    // `fits`, and "the body's piece <index> came before there was room".
    // Wakes the reader. A refused piece leaves the body as it was.
    Status put(std::uint64_t index, Bytes bytes);
    // Called after reading freed room, and from the destructor: on the
    // reader's thread, outside the queue's lock. Set before pieces come.
    void on_room(std::function<void()> notify);
    // Ends a body that is not whole yet: the reader's next read and every
    // later put fail with `why`. Once every piece is in, nothing changes.
    void abandon(std::string why);
    // Whether every piece is in.
    bool whole() const;
    // Why the body failed (abandoned, or its reader ran out of patience).
    std::optional<std::string> failure() const;

    // --- reader
    // Blocks until the next bytes are in (at most `most`, at most the rest
    // of one piece), the end (empty), a failure, or the patience runs out.
    // The span stays valid until the next read.
    Result<std::span<const std::uint8_t>> next(std::size_t most) override;
    // As next, without waiting: none when the next bytes are not in yet.
    std::optional<Result<std::span<const std::uint8_t>>> try_next(std::size_t most);
    std::optional<std::uint64_t> left() const override;

private:
    // Under the lock: drops the piece read to its end by the last read;
    // true when that made room.
    bool drop_read_piece();
    std::optional<Result<std::span<const std::uint8_t>>> take(std::size_t most);
    void tell_room();

    // constant after construction
    const std::uint64_t size_;
    const std::size_t piece_size_;
    const std::uint64_t count_;
    const std::size_t room_;
    const std::chrono::milliseconds patience_;

    mutable std::mutex mutex_;
    std::condition_variable arrived_;
    // guarded by mutex_
    std::uint64_t first_ = 0;                  // the piece the reader is in
    std::deque<std::optional<Bytes>> held_;    // pieces first_, first_ + 1, ...: at most room_
    std::size_t offset_ = 0;                   // read bytes of piece first_
    std::uint64_t put_ = 0;                    // pieces in
    std::uint64_t read_ = 0;                   // bytes read
    std::optional<std::string> failure_;
    std::function<void()> room_notify_;
};

}  // namespace quill
