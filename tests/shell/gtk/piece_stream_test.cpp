// The stream that carries reply bodies to WebKit: every read, blocking or
// asynchronous, returns at most 4,000 bytes, in order, to the last byte.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

#include "gobj.hpp"
#include "piece_stream.hpp"
#include "stream_reads.hpp"

namespace shell::gtk {
namespace {

// The caller owns the returned bytes. The i / 251 term shifts the sequence as it goes, so a
// repeated or lost piece shows up in a comparison: offset 0 holds 0, while offset 4000 holds
// (52000 + 15) mod 256 = 47.
GBytes* pattern(std::size_t size) {
    // g_malloc(0) gives null, so an empty pattern still allocates one byte; g_bytes_new_take then
    // owns the buffer.
    auto* data = static_cast<std::uint8_t*>(g_malloc(size ? size : 1));
    for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<std::uint8_t>(i * 13 + i / 251);
    return g_bytes_new_take(data, size);
}

// Copies the contents, so the result outlives the GBytes; size 0 gives an empty vector.
std::vector<std::uint8_t> bytes_of(GBytes* bytes) {
    gsize size = 0;
    const auto* p = static_cast<const std::uint8_t*>(g_bytes_get_data(bytes, &size));
    return std::vector<std::uint8_t>(p, p + size);
}

TEST(PieceStream, AsynchronousReadsReturnAtMostFourThousandBytes) {
    // Sizes on both sides of the piece limit, plus empty and many-piece bodies.
    for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{3999}, std::size_t{4000}, std::size_t{4001},
                             std::size_t{1} << 20}) {
        g_autoptr(GBytes) bytes = pattern(size);
        auto stream = adopt(piece_stream_new(bytes));
        const auto r = testing::read_to_end(stream.get());
        EXPECT_EQ(r.error, "");
        EXPECT_EQ(r.out, bytes_of(bytes)) << size;
        // Rounds up: 4000 bytes take one read, 4001 take two, 1 << 20 takes 263. An empty body
        // expects 0, so the read that reports the end must not be counted.
        EXPECT_EQ(r.reads.size(), (size + k_max_piece - 1) / k_max_piece) << size;
        for (gssize n : r.reads) EXPECT_LE(n, static_cast<gssize>(k_max_piece));
    }
}

TEST(PieceStream, BlockingReadsAndSkipsKeepTheirPlace) {
    g_autoptr(GBytes) bytes = pattern(10000);
    const auto all = bytes_of(bytes);
    auto stream = adopt(piece_stream_new(bytes));
    std::vector<std::uint8_t> buffer(9000);
    EXPECT_EQ(g_input_stream_read(stream.get(), buffer.data(), 100, nullptr, nullptr), 100);
    EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + 100, all.begin()));
    EXPECT_EQ(g_input_stream_skip(stream.get(), 900, nullptr, nullptr), 900);
    // Starts at 1000 (100 read, 900 skipped); the buffer has room for all 9000 remaining bytes,
    // yet one piece comes back.
    EXPECT_EQ(g_input_stream_read(stream.get(), buffer.data(), buffer.size(), nullptr, nullptr), 4000);
    EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + 4000, all.begin() + 1000));
    // A skip is not held to the piece limit: from 5000 it passes over all 5000 bytes left.
    EXPECT_EQ(g_input_stream_skip(stream.get(), 100000, nullptr, nullptr), 5000);
    // 0 means the end of the stream, whereas a failure would be -1.
    EXPECT_EQ(g_input_stream_read(stream.get(), buffer.data(), buffer.size(), nullptr, nullptr), 0);
    EXPECT_TRUE(g_input_stream_close(stream.get(), nullptr, nullptr));
}

TEST(PieceStream, ACancelledReadFails) {
    g_autoptr(GBytes) bytes = pattern(100);
    auto stream = adopt(piece_stream_new(bytes));
    auto cancel = adopt(g_cancellable_new());
    // Cancelled before the read starts, so the result does not depend on timing.
    g_cancellable_cancel(cancel.get());
    std::array<std::uint8_t, 16> buffer{};
    g_autoptr(GError) error = nullptr;
    EXPECT_EQ(g_input_stream_read(stream.get(), buffer.data(), buffer.size(), cancel.get(), &error), -1);
    ASSERT_TRUE(error);
    EXPECT_TRUE(g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED));
}

}  // namespace
}  // namespace shell::gtk
