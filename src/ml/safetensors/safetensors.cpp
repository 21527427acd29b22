/*
 * Opens a safetensors file or buffer, turns its header into a checked list of tensors, and reads
 * their contents raw or widened to 32-bit floats. Both ways of opening end in parse, which builds
 * each entry through tensor_entry and returns a file only after the ranges are known to lie inside
 * the data area without overlapping. The readers build on that: they test the caller's range
 * against the tensor, not the tensor against the file. mapping_ selects their source: pread on the
 * kept descriptor when it is set, a copy from data_ when it is null.
 */
#include "ml/safetensors.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include "core/io_result.hpp"
#include "core/strict_json.hpp"
#include "core/unique_fd.hpp"
#include "f32_convert.hpp"

namespace quill::ml {

// Owns the mapping and the descriptor behind it. It sits behind a pointer, so moving a
// SafetensorsFile leaves the mapped address, and with it data_, unchanged. address stays
// MAP_FAILED until mmap succeeds, which keeps the destructor from unmapping something that was
// never mapped.
struct SafetensorsFile::Mapping {
    UniqueFd fd;  // kept for read_f32
    void* address = MAP_FAILED;
    std::size_t length = 0;
    ~Mapping() {
        if (address != MAP_FAILED) munmap(address, length);
    }
};

namespace {

struct DtypeRow {
    Dtype dtype;
    std::string_view name;
    std::uint64_t size;
};
// The one place that ties a dtype to its name in the header and its element size; the lookups
// below all search it. A dtype missing here would be refused by tensor_entry as unknown.
constexpr DtypeRow k_dtypes[] = {
    {Dtype::BOOL, "BOOL", 1},       {Dtype::U8, "U8", 1},     {Dtype::I8, "I8", 1},
    {Dtype::F8_E4M3, "F8_E4M3", 1}, {Dtype::F8_E5M2, "F8_E5M2", 1}, {Dtype::I16, "I16", 2},
    {Dtype::U16, "U16", 2},         {Dtype::F16, "F16", 2},   {Dtype::BF16, "BF16", 2},
    {Dtype::I32, "I32", 4},         {Dtype::U32, "U32", 4},   {Dtype::F32, "F32", 4},
    {Dtype::I64, "I64", 8},         {Dtype::U64, "U64", 8},   {Dtype::F64, "F64", 8},
};

const DtypeRow* dtype_by_name(std::string_view name) {
    for (const auto& row : k_dtypes)
        if (row.name == name) return &row;
    return nullptr;
}

std::uint64_t read_u64_le(const std::uint8_t* p) {
    std::uint64_t v = 0;
    // Starts at the most significant byte, p[7], so the result does not depend on the host's byte
    // order: the bytes 10 01 followed by six zeros, in hex, give 0x110 = 272.
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

std::string in_quotes(std::string_view name) { return "\"" + std::string(name) + "\""; }

Result<std::uint64_t> unsigned_value(const json::Json& v) {
    // A number held as a signed integer is accepted too, provided it is not negative; the test
    // runs before the conversion, which would otherwise wrap a negative value.
    if (!v.is_number_unsigned() && !(v.is_number_integer() && v.get<std::int64_t>() >= 0))
        return fail("not a non-negative integer");
    return v.get<std::uint64_t>();
}

// Checks one header entry and turns its offsets, relative to the data area, into a position in the
// file. With data_start 108, an F32 tensor of shape [2, 3] at [16, 40] needs 6 x 4 = 24 bytes,
// which matches 40 - 16, and gets offset 124.
Result<TensorInfo> tensor_entry(const std::string& name, const json::Json& entry, std::uint64_t data_size,
                                std::uint64_t data_start) {
    const std::string who = "tensor " + in_quotes(name) + ": ";
    if (!entry.is_object()) return fail(who + "its entry is not an object");
    auto dtype = entry.find("dtype");
    auto shape = entry.find("shape");
    auto offsets = entry.find("data_offsets");
    if (dtype == entry.end() || !dtype->is_string()) return fail(who + "no dtype");
    const DtypeRow* row = dtype_by_name(dtype->get_ref<const std::string&>());
    if (!row) return fail(who + "unknown dtype " + in_quotes(dtype->get_ref<const std::string&>()));
    if (shape == entry.end() || !shape->is_array()) return fail(who + "no shape");
    if (offsets == entry.end() || !offsets->is_array() || offsets->size() != 2)
        return fail(who + "data_offsets is not a pair of integers");

    TensorInfo t;
    t.name = name;
    t.dtype = row->dtype;
    for (const auto& d : *shape) {
        auto n = unsigned_value(d);
        if (!n) return fail(who + "a shape dimension is " + n.error());
        // Divides instead of multiplying, so the test itself cannot overflow: for [2^32, 2^32] the
        // second step compares 2^32 with 2^32 - 1 and refuses. The zero test guards the division;
        // after a zero dimension the count stays 0. An empty shape skips the loop and keeps the
        // initial count of 1.
        if (*n != 0 && t.elements > std::numeric_limits<std::uint64_t>::max() / *n)
            return fail(who + "its element count overflows");
        t.elements *= *n;
        t.shape.push_back(*n);
    }
    if (t.elements > std::numeric_limits<std::uint64_t>::max() / row->size) return fail(who + "its byte size overflows");
    const std::uint64_t need = t.elements * row->size;

    auto begin = unsigned_value((*offsets)[0]);
    auto end = unsigned_value((*offsets)[1]);
    if (!begin || !end) return fail(who + "data_offsets is not a pair of integers");
    // The order of these checks matters: the unsigned subtraction below would wrap if end came
    // before begin, and the bound on end is what keeps data_start + begin inside the file.
    if (*begin > *end) return fail(who + "data_offsets end before they begin");
    if (*end > data_size)
        return fail(who + "data_offsets [" + std::to_string(*begin) + ", " + std::to_string(*end) +
                    "] run past the data area of " + std::to_string(data_size) + " bytes");
    if (*end - *begin != need)
        return fail(who + "holds " + std::to_string(*end - *begin) + " bytes, but " + std::string(row->name) +
                    " of that shape needs " + std::to_string(need));
    t.offset = data_start + *begin;
    t.size = need;
    return t;
}

}  // namespace

std::string_view dtype_name(Dtype dtype) {
    for (const auto& row : k_dtypes)
        if (row.dtype == dtype) return row.name;
    return "?";
}

std::uint64_t dtype_size(Dtype dtype) {
    for (const auto& row : k_dtypes)
        if (row.dtype == dtype) return row.size;
    // The fallback for a value outside the table is 1 rather than 0 because read_f32 and
    // convert_to_f32 divide by the result.
    return 1;
}

// The moves and the destructor are defined here, not in the header, because destroying mapping_
// needs the complete Mapping type.
SafetensorsFile::SafetensorsFile(SafetensorsFile&&) noexcept = default;
SafetensorsFile& SafetensorsFile::operator=(SafetensorsFile&&) noexcept = default;
SafetensorsFile::~SafetensorsFile() = default;

Result<SafetensorsFile> SafetensorsFile::open(const std::filesystem::path& path) {
    UniqueFd opened(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!opened) return fail(errno_message());
    const int fd = opened.get();
    struct stat st {};
    if (fstat(fd, &st) != 0) return fail(errno_message());
    if (!S_ISREG(st.st_mode)) return fail("not a regular file");
    const auto size = static_cast<std::uint64_t>(st.st_size);
    // Besides giving a clear message, this keeps size - 8 from wrapping below and in parse.
    if (size < 8) return fail("file of " + std::to_string(size) + " bytes is too short for a safetensors header");

    // The header is read with pread, not through the mapping, so a file cut
    // short since it was measured fails here instead of faulting.
    std::vector<std::uint8_t> head(8);
    if (auto read = pread_whole(fd, head.data(), head.size(), 0); !read) return fail("header: " + read.error());
    const std::uint64_t declared = read_u64_le(head.data());
    // A length out of bounds is not reported here: head then stays at 8 bytes and parse, which
    // applies the same two limits first, refuses the file before it looks at any header text.
    // Testing before the resize also keeps a bogus length from causing a huge allocation.
    if (declared <= k_safetensors_max_header && declared <= size - 8) {
        head.resize(8 + static_cast<std::size_t>(declared));
        if (auto read = pread_whole(fd, head.data() + 8, static_cast<std::size_t>(declared), 8); !read)
            return fail("header: " + read.error());
    }

    SafetensorsFile file;
    file.mapping_ = std::make_unique<Mapping>();
    file.mapping_->length = static_cast<std::size_t>(size);
    file.mapping_->address = mmap(nullptr, file.mapping_->length, PROT_READ, MAP_PRIVATE, fd, 0);
    if (file.mapping_->address == MAP_FAILED) return fail(std::string("mmap: ") + errno_message());
    file.data_ = {static_cast<const std::uint8_t*>(file.mapping_->address), file.mapping_->length};
    // Ownership of the descriptor moves only now; on the earlier returns `opened` closes it. The
    // local fd keeps its number but is no longer needed.
    file.mapping_->fd = std::move(opened);
    // head dies with this call, which is fine as parse copies names and metadata into strings of
    // their own.
    return parse(std::move(file), head);
}

Result<SafetensorsFile> SafetensorsFile::from_bytes(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < 8)
        return fail("file of " + std::to_string(bytes.size()) + " bytes is too short for a safetensors header");
    SafetensorsFile file;
    file.data_ = bytes;
    // The whole buffer serves as head; parse takes just the header's length from it.
    return parse(std::move(file), bytes);
}

Result<SafetensorsFile> SafetensorsFile::parse(SafetensorsFile file, std::span<const std::uint8_t> head) {
    const std::uint64_t size = file.data_.size();
    const std::uint64_t header = read_u64_le(head.data());
    if (header > k_safetensors_max_header)
        return fail("header of " + std::to_string(header) + " bytes is larger than the limit of " +
                    std::to_string(k_safetensors_max_header));
    // Once this has passed, 8 + header cannot exceed size, so data_size below cannot wrap and the
    // text view stays within head.
    if (header > size - 8)
        return fail("header of " + std::to_string(header) + " bytes runs past the end of the file (" +
                    std::to_string(size) + " bytes)");
    const std::string_view text(reinterpret_cast<const char*>(head.data() + 8), header);
    auto root = json::parse_strict(text);
    if (!root) return fail("header: " + root.error());
    if (!root->is_object()) return fail("header is not a JSON object");

    const std::uint64_t data_start = 8 + header;
    const std::uint64_t data_size = size - data_start;
    for (const auto& [key, value] : root->items()) {
        // This key is reserved for string pairs and is not a tensor, so it must be taken out
        // before tensor_entry, which would refuse it for having no dtype.
        if (key == "__metadata__") {
            if (!value.is_object()) return fail("__metadata__ is not an object");
            for (const auto& [mk, mv] : value.items()) {
                if (!mv.is_string()) return fail("__metadata__ value " + in_quotes(mk) + " is not a string");
                file.metadata_.emplace(mk, mv.get<std::string>());
            }
            continue;
        }
        auto t = tensor_entry(key, value, data_size, data_start);
        if (!t) return fail(std::move(t.error()));
        file.tensors_.push_back(std::move(*t));
    }

    std::sort(file.tensors_.begin(), file.tensors_.end(), [](const TensorInfo& a, const TensorInfo& b) {
        // Equal offsets are ordered by size, which puts empty tensors ahead of the one that holds
        // bytes at the same place.
        return a.offset != b.offset ? a.offset < b.offset : a.size < b.size;
    });
    // Sorted by start, a range overlaps an earlier one exactly when it starts
    // before the furthest end so far. Empty tensors occupy nothing.
    const TensorInfo* last = nullptr;
    for (const auto& t : file.tensors_) {
        if (t.size == 0) continue;
        // Ranges that only touch are accepted: [0, 16) and [16, 24) pass, while [0, 16) and [8,
        // 24) fail as 8 < 16. Because every range kept so far was disjoint from those before it,
        // the latest one also has the furthest end, and comparing with it alone is enough.
        if (last && t.offset < last->offset + last->size)
            return fail("tensors " + in_quotes(last->name) + " and " + in_quotes(t.name) + " overlap");
        last = &t;
    }
    return file;
}

// A linear search over all tensors. The pointer leads into tensors_, so it must not be used after
// the file object is gone.
const TensorInfo* SafetensorsFile::find(std::string_view name) const {
    for (const auto& t : tensors_)
        if (t.name == name) return &t;
    return nullptr;
}

// Makes no check of its own: the tensor must come from this file's list, whose ranges parse has
// verified. Nothing is copied, so for a mapped file the pages are touched only when the caller
// reads the span.
std::span<const std::uint8_t> SafetensorsFile::bytes(const TensorInfo& tensor) const {
    return data_.subspan(static_cast<std::size_t>(tensor.offset), static_cast<std::size_t>(tensor.size));
}

// pread may return less than asked, so the loop goes on from what it has: after 6 of 10 bytes it
// asks for 4 at offset + 6. An interrupted call is repeated, and 0 means the end of the file. It
// leaves the descriptor's file position alone, so threads can share one fd. A size of 0 succeeds
// without a call.
Status pread_whole(int fd, std::uint8_t* to, std::size_t size, std::uint64_t offset) {
    for (std::size_t got = 0; got < size;) {
        const ssize_t r = ::pread(fd, to + got, size - got, static_cast<off_t>(offset + got));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return fail(errno_message());
        if (r == 0) return fail("the file is shorter than when it was opened");
        got += static_cast<std::size_t>(r);
    }
    return {};
}

Status SafetensorsFile::read_bytes(const TensorInfo& tensor, std::uint64_t first, std::span<std::uint8_t> out) const {
    // Compares with what is left instead of adding first and the length, a sum that could wrap.
    // For 100 bytes, first = 90 and 20 wanted, 20 > 10 refuses.
    if (first > tensor.size || out.size() > tensor.size - first)
        return fail("tensor \"" + tensor.name + "\" has " + std::to_string(tensor.size) + " bytes, fewer than " +
                    std::to_string(first) + " + " + std::to_string(out.size()));
    if (out.empty()) return {};
    if (!mapping_) {
        std::memcpy(out.data(), data_.data() + tensor.offset + first, out.size());
        return {};
    }
    return pread_whole(mapping_->fd.get(), out.data(), out.size(), tensor.offset + first);
}

Status SafetensorsFile::read_f32(const TensorInfo& tensor, std::uint64_t first, std::span<float> out) const {
    if (first > tensor.elements || out.size() > tensor.elements - first)
        return fail("tensor \"" + tensor.name + "\" has " + std::to_string(tensor.elements) +
                    " values, fewer than " + std::to_string(first) + " + " + std::to_string(out.size()));
    const std::uint64_t elem = dtype_size(tensor.dtype);
    // first counts elements, not bytes: element 10 of an F16 tensor starts 20 bytes into it.
    const std::uint64_t start = tensor.offset + first * elem;
    // Past about the size of a last-level cache, stores that go around it
    // leave the read buffer in place and spare a read of every output line.
    const F32Stores stores = out.size_bytes() >= (8u << 20) ? F32Stores::streaming : F32Stores::cached;
    if (!mapping_) {
        widen_to_f32(tensor.dtype, data_.data() + start, out.data(), out.size(), stores);
        return {};
    }
    const int fd = mapping_->fd.get();
    auto* const out_bytes = reinterpret_cast<std::uint8_t*>(out.data());
    // Floats are read where they belong.
    if (tensor.dtype == Dtype::F32) return pread_whole(fd, out_bytes, out.size_bytes(), start);
    // 256 KiB of the file at a time stays in the core's own cache between the
    // read and the widening.
    constexpr std::size_t k_read = 256 * 1024;
    // Element sizes are 1, 2, 4 or 8, so a read holds whole elements: 131072 F16 values or 32768
    // F64 values.
    const std::size_t per_read = k_read / elem;
    // Halves that go through the cache are read into the upper half of their
    // own floats and widened in place: no second buffer to fault in and keep
    // in the cache beside the output.
    if (tensor.dtype == Dtype::F16 && stores == F32Stores::cached) {
        for (std::size_t done = 0; done < out.size();) {
            const std::size_t n = std::min(per_read, out.size() - done);
            float* const floats = out.data() + done;
            // The n halves fill bytes 2n to 4n of their 4n bytes of floats. Going upward, float i
            // ends at byte 4i + 4, never past the end of half i at 2n + 2i + 2, so no half still
            // to be read is overwritten. With n = 4, float 0 covers bytes 0 to 3 while the halves
            // begin at byte 8.
            if (auto read = pread_whole(fd, reinterpret_cast<std::uint8_t*>(floats) + 2 * n, 2 * n, start + 2 * done);
                !read)
                return read;
            widen_f16_in_place(floats, n);
            done += n;
        }
        return {};
    }
    // Left uninitialized on purpose: each pread fills the part that is then widened, so clearing
    // 256 KiB first would be wasted.
    const auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(k_read);
    // done counts values and is scaled by elem for the file position only. 300000 I8 values take
    // two rounds, of 262144 and 37856. If a later read fails, out keeps the values already
    // converted, so its contents count only on success.
    for (std::size_t done = 0; done < out.size();) {
        const std::size_t n = std::min(per_read, out.size() - done);
        if (auto read = pread_whole(fd, buffer.get(), n * elem, start + done * elem); !read) return read;
        widen_to_f32(tensor.dtype, buffer.get(), out.data() + done, n, stores);
        done += n;
    }
    return {};
}

Status convert_to_f32(Dtype dtype, std::span<const std::uint8_t> in, std::span<float> out) {
    const std::uint64_t size = dtype_size(dtype);
    // The remainder is tested as well as the quotient: 10 bytes of F32 would otherwise pass as 2
    // values and silently drop the last 2 bytes.
    if (in.size() % size != 0 || in.size() / size != out.size())
        return fail("convert " + std::string(dtype_name(dtype)) + " to F32: " + std::to_string(in.size()) +
                    " bytes do not make " + std::to_string(out.size()) + " values");
    widen_to_f32(dtype, in.data(), out.data(), out.size());
    return {};
}

Result<std::vector<float>> tensor_to_f32(const SafetensorsFile& file, const TensorInfo& tensor) {
    // Sized to the tensor's full element count, so the range check in read_f32 passes exactly; an
    // empty tensor yields an empty vector.
    std::vector<float> out(static_cast<std::size_t>(tensor.elements));
    if (auto s = file.read_f32(tensor, 0, out); !s) return fail(std::move(s.error()));
    return out;
}

}  // namespace quill::ml
