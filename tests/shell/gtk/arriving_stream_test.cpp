// The stream that carries a body still arriving from the page on to WebKit:
// asynchronous reads never block the loop (the pieces may be put by the
// loop itself, between reads), return at most 4,000 bytes in order to the
// last byte, and a body that fails midway fails the read with its message.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "arriving_stream.hpp"
#include "gobj.hpp"
#include "piece_sender.hpp"
#include "piece_stream.hpp"
#include "stream_reads.hpp"

namespace shell::gtk {
namespace {

using namespace std::chrono_literals;

quill::Bytes body_bytes(std::uint64_t from, std::size_t n) {
    quill::Bytes out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>((from + i) * 13 + (from + i) / 251);
    return out;
}

constexpr std::size_t k_piece = 10'000;

// Piece `index` of a body of `size` bytes.
quill::Bytes piece_of(std::uint64_t size, std::uint64_t index) {
    const std::uint64_t from = index * k_piece;
    return body_bytes(from, static_cast<std::size_t>(std::min<std::uint64_t>(k_piece, size - from)));
}

TEST(ArrivingStream, ABodySentFromAnotherThreadArrivesWholeInSmallReads) {
    const std::uint64_t size = 7 * k_piece + 123;
    auto body = std::make_shared<quill::PieceQueue>(size, k_piece, 2, 10s);
    quill::testing::PieceSender sender(body, [size](std::uint64_t i) { return piece_of(size, i); });
    auto stream = adopt(arriving_stream_new(body));
    body.reset();
    const auto r = testing::read_to_end(stream.get());
    EXPECT_EQ(sender.refusal(), std::nullopt);
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.out, body_bytes(0, size));
    for (gssize n : r.reads) EXPECT_LE(n, static_cast<gssize>(k_max_piece));
}

// The shell puts the pieces on the loop that WebKit reads on: a read that
// waits must leave the loop free to take them.
TEST(ArrivingStream, PiecesPutOnTheReadingLoopItselfAreNotWaitedForThere) {
    const std::uint64_t size = 5 * k_piece;
    auto body = std::make_shared<quill::PieceQueue>(size, k_piece, 2, 10s);
    struct Feed {
        std::shared_ptr<quill::PieceQueue> body;
        std::uint64_t next = 0;
    } feed{body};
    auto stream = adopt(arriving_stream_new(body));
    const auto r = testing::read_to_end(stream.get(), [&](GMainContext* context) {
        GSource* source = g_timeout_source_new(5);
        g_source_set_callback(
            source,
            [](gpointer p) -> gboolean {
                auto* f = static_cast<Feed*>(p);
                if (f->next == f->body->piece_count()) return G_SOURCE_REMOVE;
                auto fit = f->body->fits(f->next);
                if (fit && *fit == quill::PieceQueue::Fit::now) {
                    EXPECT_TRUE(f->body->put(f->next, piece_of(f->body->size(), f->next)));
                    ++f->next;
                }
                return G_SOURCE_CONTINUE;
            },
            &feed, nullptr);
        g_source_attach(source, context);
        g_source_unref(source);
    });
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.out, body_bytes(0, size));
}

TEST(ArrivingStream, ABodyThatFailsMidwayFailsTheReadWithItsMessage) {
    const std::uint64_t size = 6 * k_piece;
    auto body = std::make_shared<quill::PieceQueue>(size, k_piece, 2, 10s);
    std::weak_ptr<quill::PieceQueue> weak = body;
    quill::testing::PieceSender sender(body, [size](std::uint64_t i) { return piece_of(size, i); }, 3);
    std::thread goes([&] {
        sender.join();
        if (auto b = weak.lock()) b->abandon("the page that sent the call's body is gone");
    });
    auto stream = adopt(arriving_stream_new(body));
    body.reset();
    const auto r = testing::read_to_end(stream.get());
    goes.join();
    EXPECT_EQ(r.error, "the page that sent the call's body is gone");
    EXPECT_LE(r.out.size(), 3 * k_piece);
    EXPECT_TRUE(std::equal(r.out.begin(), r.out.end(), body_bytes(0, r.out.size()).begin()));
}

}  // namespace
}  // namespace shell::gtk
