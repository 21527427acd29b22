// Bytes read once, in order, a piece at a time: a request body, whole in
// memory or still arriving, that its consumer copies on without holding it
// twice.
//
// One reader at a time; not thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "core/ipc_args.hpp"
#include "core/result.hpp"

namespace quill {

class ByteSource {
public:
    virtual ~ByteSource() = default;
    // The next piece: 1 to `most` bytes (most > 0), valid until the next
    // call; empty at the end. Fails with the source's message.
    virtual Result<std::span<const std::uint8_t>> next(std::size_t most) = 0;
    // How many bytes are left, when the source knows it ahead.
    virtual std::optional<std::uint64_t> left() const = 0;
};

// Over bytes someone else owns, which must outlive the source. Pieces point
// into them: no copy.
class SpanSource final : public ByteSource {
public:
    explicit SpanSource(std::span<const std::uint8_t> bytes) : rest_(bytes) {}
    Result<std::span<const std::uint8_t>> next(std::size_t most) override;
    std::optional<std::uint64_t> left() const override { return rest_.size(); }

private:
    std::span<const std::uint8_t> rest_;
};

// Over bytes it owns (a body read whole). Pieces point into them; the bytes
// are freed once the end has been handed out, so a consumer that reads to
// the end holds them no longer than it copies them.
class BytesSource final : public ByteSource {
public:
    explicit BytesSource(Bytes bytes) : bytes_(std::move(bytes)) {}
    Result<std::span<const std::uint8_t>> next(std::size_t most) override;
    std::optional<std::uint64_t> left() const override { return bytes_.size() - at_; }

private:
    Bytes bytes_;
    std::size_t at_ = 0;
};

// Every byte left, in memory: room for what the source says is left is
// taken at once. Fails with the source's message.
Result<Bytes> read_all(ByteSource& source);

// Fills `out` whole: false when the source ends first (what it had is in
// `out`'s front), or the source's message.
Result<bool> read_exact(ByteSource& source, std::span<std::uint8_t> out);

}  // namespace quill
