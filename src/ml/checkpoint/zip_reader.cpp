/*
 * Lists the entries of a zip archive held in memory, working from its end: the end record gives
 * the central directory, and each directory record gives a name, sizes and the place of a local
 * header, behind which the data lies. Every offset read from the archive is tested with fits
 * before bytes are read through it, because le does no bounds check.
 */
#include "zip_reader.hpp"

#include <algorithm>
#include <optional>

namespace quill::ml {
namespace {

constexpr std::uint32_t k_end_signature = 0x06054b50;
constexpr std::uint32_t k_end64_signature = 0x06064b50;
constexpr std::uint32_t k_locator_signature = 0x07064b50;
constexpr std::uint32_t k_central_signature = 0x02014b50;
constexpr std::uint32_t k_local_signature = 0x04034b50;
constexpr std::size_t k_end_size = 22;
constexpr std::size_t k_central_size = 46;
constexpr std::size_t k_local_size = 30;

// Little-endian read of width bytes, at most 8. The caller must have made sure that at + width
// lies within b.
std::uint64_t le(std::span<const std::uint8_t> b, std::size_t at, int width) {
    std::uint64_t v = 0;
    for (int i = width - 1; i >= 0; --i) v = (v << 8) | b[at + static_cast<std::size_t>(i)];
    return v;
}

// A range [offset, offset + length) that lies inside `size` bytes.
bool fits(std::uint64_t offset, std::uint64_t length, std::uint64_t size) {
    // Subtracting avoids a sum that could wrap: offset 10 with length 2^64 - 1 in 20 bytes fails,
    // as the length exceeds 10.
    return offset <= size && length <= size - offset;
}

std::optional<std::size_t> find_end_record(std::span<const std::uint8_t> b) {
    if (b.size() < k_end_size) return std::nullopt;
    const std::size_t last = b.size() - k_end_size;
    // The record may be followed by a comment of up to 0xffff bytes, so it can start that far
    // before the last possible position.
    const std::size_t first = last > 0xffff ? last - 0xffff : 0;
    // Goes backwards and includes first. A signature alone is not enough, since the same bytes may
    // occur in the comment: the record's comment length must also reach exactly to the end of the
    // file.
    for (std::size_t at = last + 1; at-- > first;)
        if (le(b, at, 4) == k_end_signature && at + k_end_size + le(b, at + 20, 2) == b.size()) return at;
    return std::nullopt;
}

struct Directory {
    std::uint64_t entries = 0;
    std::uint64_t size = 0;
    std::uint64_t offset = 0;
};

Result<Directory> read_directory(std::span<const std::uint8_t> b, std::size_t end) {
    Directory d{le(b, end + 10, 2), le(b, end + 12, 4), le(b, end + 16, 4)};
    // All ones in any narrow field means the real values are in the zip64 record, and then all
    // three are taken from there. The 20-byte locator that points to it sits directly before the
    // end record.
    const bool wide = d.entries == 0xffff || d.size == 0xffffffff || d.offset == 0xffffffff;
    if (!wide) return d;
    if (end < 20 || le(b, end - 20, 4) != k_locator_signature) return fail("zip64 end locator missing");
    const std::uint64_t at = le(b, end - 20 + 8, 8);
    if (!fits(at, 56, end - 20) || le(b, at, 4) != k_end64_signature) return fail("zip64 end record missing");
    return Directory{le(b, at + 32, 8), le(b, at + 40, 8), le(b, at + 48, 8)};
}

}  // namespace

Result<std::vector<ZipEntry>> read_zip_entries(std::span<const std::uint8_t> b) {
    const auto end = find_end_record(b);
    if (!end) return fail("not a zip archive (no end record)");
    auto dir = read_directory(b, *end);
    if (!dir) return fail(std::move(dir.error()));
    if (!fits(dir->offset, dir->size, *end)) return fail("zip central directory runs past the archive");
    // A record takes at least 46 bytes, so a directory of 92 bytes can hold 2 entries at most.
    // This bounds the reserve below by the size of the file instead of by a count it merely
    // states.
    if (dir->entries > dir->size / k_central_size) return fail("zip central directory is too short for its entries");

    std::vector<ZipEntry> out;
    out.reserve(static_cast<std::size_t>(dir->entries));
    std::uint64_t at = dir->offset;
    // Cannot wrap, as fits has shown that the sum is at most *end.
    const std::uint64_t dir_end = dir->offset + dir->size;
    for (std::uint64_t n = 0; n < dir->entries; ++n) {
        if (!fits(at, k_central_size, dir_end) || le(b, at, 4) != k_central_signature)
            return fail("zip central directory entry is malformed");
        const std::uint64_t method = le(b, at + 10, 2);
        std::uint64_t packed = le(b, at + 20, 4);
        std::uint64_t unpacked = le(b, at + 24, 4);
        const std::uint64_t name_len = le(b, at + 28, 2);
        const std::uint64_t extra_len = le(b, at + 30, 2);
        const std::uint64_t comment_len = le(b, at + 32, 2);
        std::uint64_t local = le(b, at + 42, 4);
        const std::uint64_t record = k_central_size + name_len + extra_len + comment_len;
        if (!fits(at, record, dir_end)) return fail("zip central directory entry runs past the directory");
        ZipEntry e;
        e.name.assign(reinterpret_cast<const char*>(b.data() + at + k_central_size), name_len);

        // The zip64 extra field holds, in this order, the fields whose
        // 32-bit slot is all ones.
        std::uint64_t x = at + k_central_size + name_len;
        const std::uint64_t x_end = x + extra_len;
        while (x + 4 <= x_end) {
            const std::uint64_t id = le(b, x, 2), len = le(b, x + 2, 2);
            if (x + 4 + len > x_end) return fail("zip extra field of \"" + e.name + "\" runs past its entry");
            if (id == 0x0001) {
                std::uint64_t p = x + 4;
                // Replaces a field only if its slot is all ones, and advances p only then. With
                // both sizes all ones and an ordinary local offset, 16 bytes are used and local
                // keeps its 32-bit value.
                auto take = [&](std::uint64_t& field) -> bool {
                    if (field != 0xffffffff) return true;
                    if (p + 8 > x + 4 + len) return false;
                    field = le(b, p, 8);
                    p += 8;
                    return true;
                };
                if (!take(unpacked) || !take(packed) || !take(local))
                    return fail("zip64 extra field of \"" + e.name + "\" is too short");
            }
            x += 4 + len;
        }
        at += record;

        // An entry with another method is still listed, with its name and stored false, but its
        // data is not set and its local header is not examined.
        e.stored = method == 0;
        if (e.stored) {
            if (packed != unpacked) return fail("zip entry \"" + e.name + "\" is stored with two different sizes");
            if (!fits(local, k_local_size, b.size()) || le(b, local, 4) != k_local_signature)
                return fail("zip entry \"" + e.name + "\" has no local header");
            // The name and extra lengths are read again from the local header, because its extra
            // field may differ in length from the directory's. With lengths 8 and 20 the data
            // starts at local + 58.
            const std::uint64_t start = local + k_local_size + le(b, local + 26, 2) + le(b, local + 28, 2);
            if (!fits(start, packed, *end)) return fail("zip entry \"" + e.name + "\" runs past the archive");
            e.data = b.subspan(static_cast<std::size_t>(start), static_cast<std::size_t>(packed));
        }
        out.push_back(std::move(e));
    }
    return out;
}

}  // namespace quill::ml
