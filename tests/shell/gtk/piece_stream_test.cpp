// The stream that carries reply bodies to WebKit: every read, blocking or
// asynchronous, returns at most 4,000 bytes, in order, to the last byte.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

#include "gobj.hpp"
#include "piece_stream.hpp"

namespace shell::gtk {
namespace {

GBytes* pattern(std::size_t size) {
    auto* data = static_cast<std::uint8_t*>(g_malloc(size ? size : 1));
    for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<std::uint8_t>(i * 13 + i / 251);
    return g_bytes_new_take(data, size);
}

std::vector<std::uint8_t> bytes_of(GBytes* bytes) {
    gsize size = 0;
    const auto* p = static_cast<const std::uint8_t*>(g_bytes_get_data(bytes, &size));
    return std::vector<std::uint8_t>(p, p + size);
}

struct AsyncRead {
    GMainLoop* loop;
    std::vector<std::uint8_t> out;
    std::vector<gssize> reads;
    std::array<std::uint8_t, 8192> buffer{};  // WebKit's read size
    bool failed = false;
};

void read_next(GInputStream* stream, AsyncRead* r) {
    g_input_stream_read_async(
        stream, r->buffer.data(), r->buffer.size(), G_PRIORITY_DEFAULT, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer p) {
            auto* r = static_cast<AsyncRead*>(p);
            GError* error = nullptr;
            const gssize n = g_input_stream_read_finish(G_INPUT_STREAM(source), result, &error);
            if (n < 0) {
                g_clear_error(&error);
                r->failed = true;
            }
            if (n <= 0) {
                g_main_loop_quit(r->loop);
                return;
            }
            r->reads.push_back(n);
            r->out.insert(r->out.end(), r->buffer.begin(), r->buffer.begin() + n);
            read_next(G_INPUT_STREAM(source), r);
        },
        r);
}

TEST(PieceStream, AsynchronousReadsReturnAtMostFourThousandBytes) {
    for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{3999}, std::size_t{4000}, std::size_t{4001},
                             std::size_t{1} << 20}) {
        g_autoptr(GBytes) bytes = pattern(size);
        auto stream = adopt(piece_stream_new(bytes));
        g_autoptr(GMainLoop) loop = g_main_loop_new(nullptr, FALSE);
        AsyncRead r{loop, {}, {}};
        read_next(stream.get(), &r);
        g_main_loop_run(loop);
        EXPECT_FALSE(r.failed);
        EXPECT_EQ(r.out, bytes_of(bytes)) << size;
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
    EXPECT_EQ(g_input_stream_read(stream.get(), buffer.data(), buffer.size(), nullptr, nullptr), 4000);
    EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + 4000, all.begin() + 1000));
    EXPECT_EQ(g_input_stream_skip(stream.get(), 100000, nullptr, nullptr), 5000);
    EXPECT_EQ(g_input_stream_read(stream.get(), buffer.data(), buffer.size(), nullptr, nullptr), 0);
    EXPECT_TRUE(g_input_stream_close(stream.get(), nullptr, nullptr));
}

TEST(PieceStream, ACancelledReadFails) {
    g_autoptr(GBytes) bytes = pattern(100);
    auto stream = adopt(piece_stream_new(bytes));
    auto cancel = adopt(g_cancellable_new());
    g_cancellable_cancel(cancel.get());
    std::array<std::uint8_t, 16> buffer{};
    g_autoptr(GError) error = nullptr;
    EXPECT_EQ(g_input_stream_read(stream.get(), buffer.data(), buffer.size(), cancel.get(), &error), -1);
    ASSERT_TRUE(error);
    EXPECT_TRUE(g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED));
}

}  // namespace
}  // namespace shell::gtk
