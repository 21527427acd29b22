// A body arriving in numbered pieces, read in order while it arrives: the
// pieces' lengths, the room that holds the sender back, every refusal, the
// reader that waits (across threads, and out of patience), and a body
// abandoned midway.
#include "core/piece_queue.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace quill {
namespace {

using namespace std::chrono_literals;
using Fit = PieceQueue::Fit;

// Byte i of a body is i * 7 + 3 (mod 256).
Bytes body_bytes(std::uint64_t from, std::size_t n) {
    Bytes out(n);
    // The value depends on the offset, so bytes delivered in the wrong place show up. Byte 36 is
    // 36 * 7 + 3 = 255, and byte 37 is 262, stored as 6.
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>((from + i) * 7 + 3);
    return out;
}

// The start uses the full piece size and the length comes from the queue, because the last piece
// may be short: with 10 bytes in pieces of 4, piece 2 starts at 8 and has 2 bytes.
Bytes piece_of(const PieceQueue& q, std::uint64_t index, std::size_t piece_size) {
    return body_bytes(index * piece_size, q.piece_length(index));
}

// Everything left, `most` at a time; fails the test on a failed read.
Bytes read_rest(PieceQueue& q, std::size_t most) {
    Bytes out;
    while (true) {
        // A successful read of no bytes marks the end of the body. EXPECT is used because ASSERT
        // cannot return from a function with a result; a failed read therefore returns what was
        // gathered so far.
        auto piece = q.next(most);
        EXPECT_TRUE(piece) << piece.error();
        if (!piece || piece->empty()) return out;
        EXPECT_LE(piece->size(), most);
        // The bytes are copied before the next call, since moving on lets the queue drop the piece
        // they came from.
        out.insert(out.end(), piece->begin(), piece->end());
    }
}

TEST(PieceQueue, PiecesAndTheirLengths) {
    struct Case {
        std::uint64_t size;
        std::size_t piece_size;
        std::vector<std::size_t> lengths;
    };
    // Ten bytes in fours make 4, 4 and 2. Eight divide evenly and leave no empty piece at the end,
    // and an empty body has no pieces at all.
    const Case cases[] = {
        {10, 4, {4, 4, 2}}, {8, 4, {4, 4}}, {1, 4, {1}}, {4, 4, {4}}, {0, 4, {}}, {5, 1, {1, 1, 1, 1, 1}},
    };
    for (const auto& c : cases) {
        // The arguments are the body's size, the piece size, how many pieces may be held, and how
        // long a reader waits.
        PieceQueue q(c.size, c.piece_size, 8, 1s);
        ASSERT_EQ(q.piece_count(), c.lengths.size()) << c.size;
        for (std::size_t i = 0; i < c.lengths.size(); ++i) EXPECT_EQ(q.piece_length(i), c.lengths[i]) << c.size;
        EXPECT_EQ(q.left(), c.size);
        // With nothing put yet, only a body of no bytes already has all its pieces.
        EXPECT_EQ(q.whole(), c.size == 0);
    }
    // An empty body ends at once.
    PieceQueue empty(0, 4, 2, 1s);
    auto end = empty.next(10);
    ASSERT_TRUE(end);
    EXPECT_TRUE(end->empty());
}

TEST(PieceQueue, PiecesPutInAnyOrderWithinTheRoomAreReadInOrder) {
    // room 3: pieces 0..2 fit at once, in any order; the reads never cross a
    // piece's end and never exceed what was asked.
    const std::size_t piece = 5;
    for (const auto& order : {std::vector<std::uint64_t>{2, 0, 1}, {1, 2, 0}, {0, 1, 2}}) {
        PieceQueue q(13, piece, 3, 1s);
        for (std::uint64_t i : order) {
            ASSERT_EQ(q.fits(i), Fit::now);
            ASSERT_TRUE(q.put(i, piece_of(q, i, piece)));
        }
        // The body counts as whole once every piece is in, although nothing has been read.
        EXPECT_TRUE(q.whole());
        std::vector<std::size_t> sizes;
        Bytes got;
        while (true) {
            auto next = q.next(4);
            ASSERT_TRUE(next) << next.error();
            if (next->empty()) break;
            sizes.push_back(next->size());
            got.insert(got.end(), next->begin(), next->end());
        }
        EXPECT_EQ(got, body_bytes(0, 13));
        // Thirteen bytes in fives, read up to four at a time: pieces 0 and 1 each give 4 and then
        // their last 1, and piece 2 gives its 3.
        EXPECT_EQ(sizes, (std::vector<std::size_t>{4, 1, 4, 1, 3}));
        EXPECT_EQ(q.left(), 0u);
    }
}

TEST(PieceQueue, RefusalsLeaveTheBodyAsItWas) {
    const std::size_t piece = 4;
    PieceQueue q(10, piece, 2, 1s);  // pieces of 4, 4, 2
    ASSERT_TRUE(q.put(0, piece_of(q, 0, piece)));
    struct Case {
        std::uint64_t index;
        Bytes bytes;
        std::string message;
    };
    // Ten bytes in fours make pieces 0 to 2, so 3 is past the end. Piece 2 has the right length,
    // but with room for two and nothing read only pieces 0 and 1 are admitted.
    const Case cases[] = {
        {3, Bytes(2), "the body's piece 3 is past its end"},
        {0, piece_of(q, 0, piece), "the body's piece 0 came twice"},
        {1, Bytes(3), "the body's piece 1 has 3 bytes, not 4"},
        {1, Bytes(5), "the body's piece 1 has 5 bytes, not 4"},
        {2, Bytes(2), "the body's piece 2 came before there was room"},
    };
    for (const auto& c : cases) {
        auto put = q.put(c.index, c.bytes);
        ASSERT_FALSE(put) << c.index;
        EXPECT_EQ(put.error(), c.message);
    }
    // fits gives the same refusals without needing the bytes. A piece that is merely early is no
    // error here: it gets Fit::later, where put fails.
    EXPECT_EQ(q.fits(3).error(), "the body's piece 3 is past its end");
    EXPECT_EQ(q.fits(0).error(), "the body's piece 0 came twice");
    EXPECT_EQ(q.fits(2), Fit::later);
    // The body reads as if the refused pieces never came.
    ASSERT_TRUE(q.put(1, piece_of(q, 1, piece)));
    // Eight bytes are asked for and both pieces are in, yet the read stops at the end of piece 0.
    auto first = q.next(8);
    ASSERT_TRUE(first);
    EXPECT_EQ(Bytes(first->begin(), first->end()), body_bytes(0, 4));
    auto second = q.next(8);  // drops piece 0: piece 2 fits now
    ASSERT_TRUE(second);
    EXPECT_EQ(q.fits(0).error(), "the body's piece 0 came twice");  // already read
    ASSERT_EQ(q.fits(2), Fit::now);
    ASSERT_TRUE(q.put(2, piece_of(q, 2, piece)));
    // The second read must be copied before read_rest, whose first call moves past piece 1.
    Bytes rest(second->begin(), second->end());
    const Bytes tail = read_rest(q, 8);
    rest.insert(rest.end(), tail.begin(), tail.end());
    EXPECT_EQ(rest, body_bytes(4, 6));
}

TEST(PieceQueue, RoomFreesAsTheReaderMovesOnAndTheSenderIsTold) {
    const std::size_t piece = 2;
    PieceQueue q(8, piece, 2, 1s);  // four pieces, two held at most
    std::atomic<int> told{0};
    // The callback stands in for a sender holding pieces back; it is called when room appears.
    q.on_room([&] { ++told; });
    ASSERT_TRUE(q.put(0, piece_of(q, 0, piece)));
    ASSERT_TRUE(q.put(1, piece_of(q, 1, piece)));
    EXPECT_EQ(q.fits(2), Fit::later);
    EXPECT_EQ(q.fits(3), Fit::later);
    // Reaching the end of piece 0 does not free it, because the reader may still be using the
    // bytes it was just handed.
    ASSERT_TRUE(q.next(1));  // half of piece 0
    ASSERT_TRUE(q.next(1));  // its end: still held until the next read
    EXPECT_EQ(q.fits(2), Fit::later);
    EXPECT_EQ(told, 0);
    ASSERT_TRUE(q.next(2));  // piece 1: piece 0 goes
    EXPECT_EQ(told, 1);
    EXPECT_EQ(q.fits(2), Fit::now);
    // With piece 0 gone the room covers pieces 1 and 2, so piece 3 has to wait for another step.
    EXPECT_EQ(q.fits(3), Fit::later);
}

TEST(PieceQueue, AReaderOnAnotherThreadGetsTheWholeBodyWhileTheSenderFollowsTheRoom) {
    // The sender puts pieces in a shuffled order within the room, waits when
    // none fits, and never has more than the room held; the reader sees the
    // body in order.
    const std::size_t piece = 1000, room = 3;
    // Sixty-four full pieces and one of 17 bytes: 65 pieces pass through room for three, so the
    // sender has to wait many times.
    const std::uint64_t size = 64 * piece + 17;
    PieceQueue q(size, piece, room, 5s);
    std::mutex m;
    std::condition_variable cv;
    // Counts the notices of room, guarded by `m`. A count lets the sender see that something
    // changed since it last looked.
    std::uint64_t rooms = 0;
    q.on_room([&] {
        std::lock_guard lock(m);
        ++rooms;
        cv.notify_all();
    });
    std::thread sender([&] {
        std::vector<std::uint64_t> left(q.piece_count());
        for (std::uint64_t i = 0; i < left.size(); ++i) left[i] = i;
        // A fixed seed keeps the order the same from run to run.
        std::mt19937 random(7);
        std::shuffle(left.begin(), left.end(), random);
        while (!left.empty()) {
            std::uint64_t seen;
            {
                // The count is taken before any piece is tried. If room appears after the last
                // failed try but before the wait, `rooms` already differs from `seen` and the wait
                // ends at once; taken later, that notice would be lost and the sender could sleep
                // forever.
                std::lock_guard lock(m);
                seen = rooms;
            }
            bool put = false;
            for (auto it = left.begin(); it != left.end(); ++it) {
                auto fit = q.fits(*it);
                // A failed ASSERT leaves only this lambda. The reader then runs out of its five
                // seconds instead of waiting without end.
                ASSERT_TRUE(fit) << fit.error();
                if (*fit == Fit::later) continue;
                ASSERT_TRUE(q.put(*it, piece_of(q, *it, piece)));
                left.erase(it);
                put = true;
                // The erase invalidates the iterator, so the search starts again from the front
                // with a fresh count.
                break;
            }
            if (put) continue;
            std::unique_lock lock(m);
            cv.wait(lock, [&] { return rooms != seen; });
        }
    });
    // A full piece is read here as 300, 300, 300 and 100 bytes, so reads and pieces do not line
    // up.
    const Bytes got = read_rest(q, 300);
    sender.join();
    EXPECT_EQ(got, body_bytes(0, size));
}

TEST(PieceQueue, AReaderOutOfPatienceFailsAndTheSenderLearnsIt) {
    PieceQueue q(10, 4, 2, 50ms);
    std::atomic<int> told{0};
    q.on_room([&] { ++told; });
    ASSERT_TRUE(q.put(0, body_bytes(0, 4)));
    ASSERT_TRUE(q.next(4));
    EXPECT_EQ(q.failure(), std::nullopt);
    // Piece 1 never comes.
    auto stuck = q.next(4);
    ASSERT_FALSE(stuck);
    EXPECT_EQ(stuck.error(), k_body_stopped);
    EXPECT_EQ(q.failure(), std::string(k_body_stopped));
    // At least one, not exactly one: the second read may tell of piece 0's room as well as of the
    // failure.
    EXPECT_GE(told, 1);
    // The failure is lasting. Piece 1 would fit and has the right length, but fits, put and next
    // now all answer with the same text.
    EXPECT_EQ(q.fits(1).error(), k_body_stopped);
    EXPECT_EQ(q.put(1, body_bytes(4, 4)).error(), k_body_stopped);
    EXPECT_EQ(q.next(4).error(), k_body_stopped);
}

TEST(PieceQueue, AnAbandonedBodyFailsItsReaderButAWholeOneStaysWhole) {
    {
        PieceQueue q(10, 4, 4, 5s);
        ASSERT_TRUE(q.put(0, body_bytes(0, 4)));
        std::thread abandon([&] {
            // The delay gives the reader time to take piece 0 and start waiting for piece 1. Its
            // patience of five seconds is far longer, so the error checked below comes from the
            // abandonment and not from a timeout.
            std::this_thread::sleep_for(20ms);
            q.abandon("the page that sent the call's body is gone");
        });
        ASSERT_TRUE(q.next(4));
        auto waiting = q.next(4);  // wakes when the body is abandoned
        abandon.join();
        ASSERT_FALSE(waiting);
        EXPECT_EQ(waiting.error(), "the page that sent the call's body is gone");
        EXPECT_EQ(q.put(1, body_bytes(4, 4)).error(), "the page that sent the call's body is gone");
    }
    {
        PieceQueue q(6, 4, 4, 5s);
        ASSERT_TRUE(q.put(1, body_bytes(4, 2)));
        ASSERT_TRUE(q.put(0, body_bytes(0, 4)));
        // Every piece is already in, so nothing more is needed from the sender and the body can
        // still be read to its end.
        q.abandon("the page that sent the call's body is gone");
        EXPECT_EQ(read_rest(q, 10), body_bytes(0, 6));
    }
}

TEST(PieceQueue, TryNextNeverWaitsAndTheLastReaderTellsTheSender) {
    // Declared outside the block because the queue's destructor calls the callback that changes
    // it.
    std::atomic<int> told{0};
    {
        PieceQueue q(5, 4, 2, 5s);
        q.on_room([&] { ++told; });
        // try_next has two layers: an empty optional means nothing can be read yet, and a filled
        // one holds what next would return, including the empty read at the end.
        EXPECT_FALSE(q.try_next(4).has_value());
        ASSERT_TRUE(q.put(1, body_bytes(4, 1)));
        EXPECT_FALSE(q.try_next(4).has_value());  // piece 0 is not in
        ASSERT_TRUE(q.put(0, body_bytes(0, 4)));
        auto first = q.try_next(3);
        ASSERT_TRUE(first && *first);
        EXPECT_EQ(Bytes((*first)->begin(), (*first)->end()), body_bytes(0, 3));
        // Piece 0 gave three of its four bytes, so this read takes the last one and the next
        // starts piece 1.
        ASSERT_TRUE(q.try_next(3));
        auto last = q.try_next(3);
        ASSERT_TRUE(last && *last);
        EXPECT_EQ(Bytes((*last)->begin(), (*last)->end()), body_bytes(4, 1));
        auto end = q.try_next(3);
        ASSERT_TRUE(end && *end);
        EXPECT_TRUE((*end)->empty());
        // Clears the notices the reads caused, so the count after the block is the destructor's
        // alone.
        told = 0;
    }
    // The queue's end: whoever still holds pieces back learns no one reads.
    EXPECT_EQ(told, 1);
}

TEST(PieceQueue, AnArrivingPayloadIsGatheredWholeOrFailsWithTheBody) {
    auto whole = std::make_shared<PieceQueue>(6, 4, 2, 5s);
    // Both pieces go in before the gathering, so it can run on this same thread without waiting.
    ASSERT_TRUE(whole->put(0, body_bytes(0, 4)));
    ASSERT_TRUE(whole->put(1, body_bytes(4, 2)));
    IpcPayload payload{std::shared_ptr<PieceQueue>(whole)};
    EXPECT_TRUE(payload.is_bytes());
    // The payload counts as bytes while its body is still a queue, but bytes() stays null until
    // gather_body has put the pieces together.
    EXPECT_EQ(payload.bytes(), nullptr);
    ASSERT_NE(payload.arriving(), nullptr);
    // The payload holds its own reference, so the queue lives on after this one is dropped.
    whole.reset();
    ASSERT_TRUE(gather_body(payload));
    ASSERT_NE(payload.bytes(), nullptr);
    EXPECT_EQ(*payload.bytes(), body_bytes(0, 6));

    auto broken = std::make_shared<PieceQueue>(6, 4, 2, 5s);
    ASSERT_TRUE(broken->put(0, body_bytes(0, 4)));
    // Piece 1 is still missing, so the body cannot become whole and gathering fails although piece
    // 0 is there.
    broken->abandon("the page that sent the call's body is gone");
    IpcPayload failed{broken};
    auto gathered = gather_body(failed);
    ASSERT_FALSE(gathered);
    EXPECT_EQ(gathered.error(), "the page that sent the call's body is gone");

    IpcPayload json{json::Json::object()};
    // A JSON payload has nothing to gather: the call succeeds and leaves it JSON.
    EXPECT_TRUE(gather_body(json));
    EXPECT_FALSE(json.is_bytes());
}

}  // namespace
}  // namespace quill
