/*
 * Drives the in-memory sources SpanSource and BytesSource through next, and BytesSource through
 * read_exact. The pieces helper drains a source and joins what it got, so one string shows both
 * the order and the cuts. Draining uses a source up, so the table loop builds new ones for each
 * row.
 */
#include "core/byte_source.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quill {
namespace {

std::string text_of(std::span<const std::uint8_t> piece) { return std::string(piece.begin(), piece.end()); }

// Every piece of a source taken `most` at a time, joined with '|'.
std::string pieces(ByteSource& source, std::size_t most) {
    std::string out;
    while (true) {
        auto piece = source.next(most);
        EXPECT_TRUE(piece) << piece.error();
        // An empty piece means the end. An error stops the loop too, as there is no piece to
        // dereference.
        if (!piece || piece->empty()) return out;
        if (!out.empty()) out += '|';
        out += text_of(*piece);
    }
}

TEST(ByteSource, PiecesInOrderAtMostTheAskedSizeThenTheEnd) {
    const std::string text = "abcdefg";
    const Bytes bytes(text.begin(), text.end());
    struct Case {
        std::size_t most;
        std::string expected;
    };
    const Case cases[] = {{1, "a|b|c|d|e|f|g"}, {3, "abc|def|g"}, {7, "abcdefg"}, {100, "abcdefg"}};
    for (const auto& c : cases) {
        SpanSource span(bytes);
        EXPECT_EQ(pieces(span, c.most), c.expected) << c.most;
        EXPECT_EQ(span.left(), 0u);
        BytesSource owned(bytes);
        EXPECT_EQ(owned.left(), 7u);
        EXPECT_EQ(pieces(owned, c.most), c.expected) << c.most;
        EXPECT_EQ(owned.left(), 0u);
        // The end stays the end.
        EXPECT_TRUE(owned.next(5)->empty());
    }
}

TEST(ByteSource, ReadExactFillsOrSaysTheSourceEndedFirst) {
    const Bytes bytes = {1, 2, 3, 4, 5};
    BytesSource source(bytes);
    std::uint8_t head[2] = {};
    EXPECT_EQ(read_exact(source, head), true);
    EXPECT_EQ(head[0], 1);
    EXPECT_EQ(head[1], 2);
    EXPECT_EQ(source.left(), 3u);
    std::uint8_t rest[4] = {};
    // Only 3 bytes are left for 4 places: the answer is false, not an error, and 3, 4, 5 land in
    // rest[0] to rest[2].
    EXPECT_EQ(read_exact(source, rest), false);
    EXPECT_EQ(rest[2], 5);  // what there was is in front
    // Asking for nothing counts as filled, even at the end.
    EXPECT_EQ(read_exact(source, std::span<std::uint8_t>()), true);
}

}  // namespace
}  // namespace quill
