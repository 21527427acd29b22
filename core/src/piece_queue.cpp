/*
 * Passes a body of known size from a sender to a reader in numbered pieces, holding only a limited
 * window of them. put() accepts pieces in any order inside the window; next() and try_next() hand
 * them out in order and move the window on as pieces are used up. One mutex guards this state, and
 * the first failure recorded is final for both sides.
 */
#include "core/piece_queue.hpp"

#include <algorithm>

namespace quill {
namespace {

std::string piece_name(std::uint64_t index) { return "the body's piece " + std::to_string(index); }

}  // namespace

// The piece count rounds up: 10 bytes in pieces of 4 make 2 full pieces and a rest, so 3. An empty
// body has none. piece_size must not be 0.
PieceQueue::PieceQueue(std::uint64_t size, std::size_t piece_size, std::size_t room, std::chrono::milliseconds patience)
    : size_(size),
      piece_size_(piece_size),
      count_(size / piece_size + (size % piece_size != 0)),
      room_(room),
      patience_(patience) {}

// The sender is notified one last time, so it does not go on waiting for room in a queue that is
// gone.
PieceQueue::~PieceQueue() { tell_room(); }

std::size_t PieceQueue::piece_length(std::uint64_t index) const {
    if (index + 1 < count_) return piece_size_;
    // The last piece takes what remains: for 10 bytes in pieces of 4, 10 - 2 * 4 = 2.
    return static_cast<std::size_t>(size_ - (count_ - 1) * piece_size_);
}

Result<PieceQueue::Fit> PieceQueue::fits(std::uint64_t index) const {
    std::lock_guard lock(mutex_);
    if (failure_) return fail(*failure_);
    if (index >= count_) return fail(piece_name(index) + " is past its end");
    if (index < first_) return fail(piece_name(index) + " came twice");
    // Positions count from the oldest piece still held. With first_ at 3 and room for 2, pieces 3
    // and 4 fit now and 5 must come later.
    const std::uint64_t at = index - first_;
    if (at < held_.size() && held_[at]) return fail(piece_name(index) + " came twice");
    return at < room_ ? Fit::now : Fit::later;
}

Status PieceQueue::put(std::uint64_t index, Bytes bytes) {
    auto fit = fits(index);
    if (!fit) return fail(std::move(fit.error()));
    {
        std::lock_guard lock(mutex_);
        // Checked again under this lock: another put may have come between.
        if (failure_) return fail(*failure_);
        if (index < first_ || (index - first_ < held_.size() && held_[index - first_]))
            return fail(piece_name(index) + " came twice");
        const std::uint64_t at = index - first_;
        // A piece judged too early by fits() is refused even if room has opened since; the sender
        // has to offer it again.
        if (*fit == Fit::later || at >= room_) return fail(piece_name(index) + " came before there was room");
        if (bytes.size() != piece_length(index))
            return fail(piece_name(index) + " has " + std::to_string(bytes.size()) + " bytes, not " +
                        std::to_string(piece_length(index)));
        // A piece that comes ahead of others leaves empty slots before it, and the reader stops at
        // the first of these.
        if (held_.size() <= at) held_.resize(static_cast<std::size_t>(at) + 1);
        held_[static_cast<std::size_t>(at)] = std::move(bytes);
        ++put_;
    }
    arrived_.notify_all();
    return {};
}

void PieceQueue::on_room(std::function<void()> notify) {
    std::lock_guard lock(mutex_);
    room_notify_ = std::move(notify);
}

void PieceQueue::abandon(std::string why) {
    {
        std::lock_guard lock(mutex_);
        // A body that has fully arrived can no longer fail, and an earlier reason is not
        // overwritten.
        if (put_ == count_ || failure_) return;
        failure_ = std::move(why);
    }
    arrived_.notify_all();
}

bool PieceQueue::whole() const {
    std::lock_guard lock(mutex_);
    return put_ == count_;
}

std::optional<std::string> PieceQueue::failure() const {
    std::lock_guard lock(mutex_);
    return failure_;
}

// Needs the mutex held. The span given out by the previous read points into the front piece, so a
// used-up piece is dropped only when the next read begins.
bool PieceQueue::drop_read_piece() {
    if (held_.empty() || !held_.front() || offset_ < held_.front()->size()) return false;
    held_.pop_front();
    ++first_;
    offset_ = 0;
    return true;
}

// Needs the mutex held. None means the next piece has not come yet, while an empty span means the
// end, provided `most` is not 0. A failure wins over pieces already held.
std::optional<Result<std::span<const std::uint8_t>>> PieceQueue::take(std::size_t most) {
    if (failure_) return fail(*failure_);
    if (read_ == size_) return std::span<const std::uint8_t>();
    if (held_.empty() || !held_.front()) return std::nullopt;
    const Bytes& piece = *held_.front();
    // A read never crosses into the next piece, so it may give fewer bytes than asked for.
    const std::size_t n = std::min(most, piece.size() - offset_);
    const std::span<const std::uint8_t> out(piece.data() + offset_, n);
    offset_ += n;
    read_ += n;
    return out;
}

Result<std::span<const std::uint8_t>> PieceQueue::next(std::size_t most) {
    bool room = false;
    Result<std::span<const std::uint8_t>> out = std::span<const std::uint8_t>();
    bool stopped = false;
    {
        std::unique_lock lock(mutex_);
        room = drop_read_piece();
        auto got = take(most);
        if (!got) {
            // The wait releases the mutex so that put() can get in. Patience runs afresh for each
            // call, not for the body as a whole.
            const bool came = arrived_.wait_for(lock, patience_, [&] {
                return failure_ || (!held_.empty() && held_.front());
            });
            if (!came) {
                // Recorded as the queue's failure, so the take() below returns it and later pieces
                // are refused.
                failure_ = std::string(k_body_stopped);
                stopped = true;
            }
            got = take(most);
        }
        out = std::move(*got);
    }
    // The sender learns of the room, and of a body that stopped arriving.
    if (room || stopped) tell_room();
    return out;
}

std::optional<Result<std::span<const std::uint8_t>>> PieceQueue::try_next(std::size_t most) {
    bool room = false;
    std::optional<Result<std::span<const std::uint8_t>>> out;
    {
        std::lock_guard lock(mutex_);
        room = drop_read_piece();
        out = take(most);
    }
    if (room) tell_room();
    return out;
}

std::optional<std::uint64_t> PieceQueue::left() const {
    std::lock_guard lock(mutex_);
    return size_ - read_;
}

void PieceQueue::tell_room() {
    std::function<void()> notify;
    {
        std::lock_guard lock(mutex_);
        // Called on a copy without the lock, so the callback may call fits() or put() on this
        // queue.
        notify = room_notify_;
    }
    if (notify) notify();
}

}  // namespace quill
