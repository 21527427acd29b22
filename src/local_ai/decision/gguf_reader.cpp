/*
 * Reads the values of a GGUF file one after another from a buffered position, and can also read at
 * any offset. Lengths in the file are compared with its size, taken at opening, before memory is
 * set aside for them. The typed readers build on read_bytes, which takes its data from fill. They
 * can also append the exact bytes they consumed to a raw string, so a value can be kept as stored
 * even when its content is not decoded.
 */
#include "gguf_reader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "core/io_result.hpp"
#include "core/private_files.hpp"
#include "core/utf8.hpp"

namespace quill::local_ai::decision {
namespace {

constexpr std::uint64_t k_max_string = 1'073'741'824;
constexpr std::size_t k_read_buffer = 1 << 16;
constexpr int k_max_depth = 4;
constexpr std::uint32_t k_type_string = 8, k_type_array = 9, k_last_type = 12;

// Bytes of the fixed-size value types (0 for string and array).
std::uint64_t fixed_size(std::uint32_t type) {
    switch (type) {
        case 0: case 1: case 7: return 1;
        case 2: case 3: return 2;
        case 4: case 5: case 6: return 4;
        case 10: case 11: case 12: return 8;
        default: return 0;
    }
}

// Values that are neither a string nor a single u32 or f32 come back as a default GgufValue; their
// content is only in the raw bytes.
Result<GgufValue> other_value() { return GgufValue{}; }

}  // namespace

Result<GgufReader> GgufReader::open(const std::filesystem::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return fail("Tirn: " + errno_text());
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return fail(errno_text());
    return GgufReader(std::move(fd), static_cast<std::uint64_t>(st.st_size));
}

// Leaves pos_ and the buffer alone, so it can be mixed with the sequential reads. It loops because
// pread may return fewer bytes than asked, and end of file before n bytes is an error.
Status GgufReader::read_at(std::uint64_t offset, char* out, std::size_t n) const {
    while (n > 0) {
        const ssize_t got = ::pread(fd_.get(), out, n, static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return fail(errno_text());
        if (got == 0) return fail("failed to fill whole buffer");
        out += got;
        offset += static_cast<std::uint64_t>(got);
        n -= static_cast<std::size_t>(got);
    }
    return {};
}

Status GgufReader::fill(char* out, std::uint64_t n) {
    while (n > 0) {
        // Reloads when pos_ lies outside the buffer; the first test keeps the subtraction from
        // wrapping. With a buffer of 65536 bytes from offset 0, a read of 10 bytes at 65530 takes
        // 6, reloads at 65536 and takes 4 more.
        if (pos_ < buffer_start_ || pos_ - buffer_start_ >= buffer_.size()) {
            buffer_.resize(k_read_buffer);
            ssize_t got;
            do got = ::pread(fd_.get(), buffer_.data(), buffer_.size(), static_cast<off_t>(pos_));
            while (got < 0 && errno == EINTR);
            if (got < 0) return fail("GGUF: " + errno_text());
            if (got == 0) return fail("GGUF: failed to fill whole buffer");
            // Shrunk to what was really read, since the buffer's size marks how far its data is
            // valid.
            buffer_.resize(static_cast<std::size_t>(got));
            buffer_start_ = pos_;
        }
        const std::uint64_t at = pos_ - buffer_start_;
        const std::uint64_t take = std::min<std::uint64_t>(n, buffer_.size() - at);
        std::memcpy(out, buffer_.data() + at, take);
        out += take;
        n -= take;
        pos_ += take;
    }
    return {};
}

// Appends to out instead of replacing it. The length is checked before the resize, so a false
// length in the file fails here and not as a huge allocation.
Status GgufReader::read_bytes(std::uint64_t n, std::string& out) {
    const std::uint64_t remaining = pos_ < size_ ? size_ - pos_ : 0;
    if (remaining < n) return fail("GGUF: the file is shorter than its header says");
    const std::size_t at = out.size();
    out.resize(at + n);
    return fill(out.data() + at, n);
}

// Copies the bytes in the machine's own order; memcpy avoids any demand on alignment.
Result<std::uint32_t> GgufReader::read_u32(std::string* raw) {
    std::string bytes;
    if (auto r = read_bytes(4, bytes); !r) return fail(std::move(r.error()));
    if (raw) *raw += bytes;
    std::uint32_t v;
    std::memcpy(&v, bytes.data(), 4);
    return v;
}

Result<std::uint64_t> GgufReader::read_u64(std::string* raw) {
    std::string bytes;
    if (auto r = read_bytes(8, bytes); !r) return fail(std::move(r.error()));
    if (raw) *raw += bytes;
    std::uint64_t v;
    std::memcpy(&v, bytes.data(), 8);
    return v;
}

// The raw string gets the 8-byte length first and then the text, as in the file. The text is added
// only once it has passed the UTF-8 check.
Result<std::string> GgufReader::read_string(std::string* raw) {
    auto len = read_u64(raw);
    if (!len) return fail(std::move(len.error()));
    if (*len > k_max_string) return fail("GGUF: string too long");
    std::string text;
    if (auto r = read_bytes(*len, text); !r) return fail(std::move(r.error()));
    if (!is_valid_utf8(text)) return fail("GGUF: string is not UTF-8");
    if (raw) *raw += text;
    return text;
}

Result<GgufValue> GgufReader::read_value(std::uint32_t type, std::string& raw, int depth) {
    if (type > k_last_type) return fail("GGUF: unknown value type " + std::to_string(type));
    if (type == k_type_string) {
        auto text = read_string(&raw);
        if (!text) return fail(std::move(text.error()));
        GgufValue v;
        v.kind = GgufValue::Kind::string;
        v.text = std::move(*text);
        return v;
    }
    if (type == k_type_array) {
        // Each nested array adds one to the depth, which bounds the recursion: starting from 0,
        // four levels are read and a fifth is refused.
        if (depth >= k_max_depth) return fail("GGUF: arrays nested too deep");
        auto element = read_u32(&raw);
        if (!element) return fail(std::move(element.error()));
        auto count = read_u64(&raw);
        if (!count) return fail(std::move(count.error()));
        if (const std::uint64_t size = fixed_size(*element); size != 0) {
            // Elements of a fixed size: one bounded read for all of them.
            const std::uint64_t remaining = pos_ < size_ ? size_ - pos_ : 0;
            // Dividing avoids an overflow: 2^62 elements of 4 bytes would multiply to 2^64, which
            // wraps to 0 and would pass as an empty array.
            if (*count > remaining / size) return fail("GGUF: the file is shorter than its header says");
            if (auto r = read_bytes(*count * size, raw); !r) return fail(std::move(r.error()));
            return other_value();
        }
        // Strings and inner arrays vary in size and are read one by one for their raw bytes. A
        // false count ends in a failed read, as each of them takes at least 8 bytes from the file.
        for (std::uint64_t i = 0; i < *count; ++i) {
            if (auto r = read_value(*element, raw, depth + 1); !r) return fail(std::move(r.error()));
        }
        return other_value();
    }
    // Strings, arrays and unknown types have been dealt with above, so the size here is never 0.
    std::string bytes;
    if (auto r = read_bytes(fixed_size(type), bytes); !r) return fail(std::move(r.error()));
    raw += bytes;
    if (type == 4) {
        GgufValue v;
        v.kind = GgufValue::Kind::u32;
        std::memcpy(&v.u32, bytes.data(), 4);
        return v;
    }
    if (type == 6) {
        GgufValue v;
        v.kind = GgufValue::Kind::f32;
        std::memcpy(&v.f32, bytes.data(), 4);
        return v;
    }
    return other_value();
}

}  // namespace quill::local_ai::decision
