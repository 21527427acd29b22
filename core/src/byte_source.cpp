/*
 * Serves bytes in pieces through next, where an empty piece means the end. read_all and read_exact
 * are loops over that contract, so next is to be asked for more than 0 bytes.
 */
#include "core/byte_source.hpp"

#include <algorithm>
#include <cstring>

namespace quill {

Result<std::span<const std::uint8_t>> SpanSource::next(std::size_t most) {
    const auto piece = rest_.first(std::min(most, rest_.size()));
    rest_ = rest_.subspan(piece.size());
    return piece;
}

Result<std::span<const std::uint8_t>> BytesSource::next(std::size_t most) {
    const std::size_t n = std::min(most, bytes_.size() - at_);
    if (n == 0) {
        // Nothing is pointed at any more: the body goes now, not with the source.
        Bytes().swap(bytes_);
        // Must go back with the emptied buffer, or the size minus at_ would wrap around on the
        // next call; this way later calls give the end again.
        at_ = 0;
        return std::span<const std::uint8_t>();
    }
    const std::span<const std::uint8_t> piece(bytes_.data() + at_, n);
    at_ += n;
    return piece;
}

Result<Bytes> read_all(ByteSource& source) {
    constexpr std::size_t k_piece = std::size_t{1} << 20;
    Bytes out;
    if (const auto left = source.left()) out.reserve(static_cast<std::size_t>(*left));
    while (true) {
        auto piece = source.next(k_piece);
        if (!piece) return fail(std::move(piece.error()));
        if (piece->empty()) return out;
        out.insert(out.end(), piece->begin(), piece->end());
    }
}

Result<bool> read_exact(ByteSource& source, std::span<std::uint8_t> out) {
    std::size_t got = 0;
    while (got < out.size()) {
        auto piece = source.next(out.size() - got);
        if (!piece) return fail(std::move(piece.error()));
        // The source ended early: the bytes got so far are already in `out`. An empty `out`
        // succeeds without asking the source.
        if (piece->empty()) return false;
        std::memcpy(out.data() + got, piece->data(), piece->size());
        got += piece->size();
    }
    return true;
}

}  // namespace quill
