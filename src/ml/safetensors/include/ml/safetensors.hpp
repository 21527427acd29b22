// Reader of safetensors weight files: an 8-byte little-endian header
// length, a JSON header naming every tensor's dtype, shape and byte range
// ("data_offsets", relative to the end of the header), then the data.
//
// The file is memory-mapped read-only. Before any tensor byte is read the
// whole header is checked: its length is at most 100 MiB and inside the
// file; every tensor has a known dtype, a shape of non-negative integers, an
// element count and byte size that do not overflow 64 bits, a range inside
// the data area whose length is elements x dtype size, and no two ranges
// overlap. A file that fails any check is refused with a message naming the
// tensor and the fault; nothing of it is used.
//
// A SafetensorsFile is immutable once opened and may be read from several
// threads at once. Views it hands out point into the mapping and must not
// outlive it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

struct ggml_tensor;

namespace quill::ml {

inline constexpr std::uint64_t k_safetensors_max_header = 100ull * 1024 * 1024;
// Floats per step for a caller that widens a tensor through a buffer of its
// own (256 KiB of them, from at most 128 KiB of 16-bit values): the buffer and
// the read stay in one core's cache, and the buffer costs few page faults.
inline constexpr std::size_t k_f32_step = 64 * 1024;

enum class Dtype : std::uint8_t { BOOL, U8, I8, F8_E4M3, F8_E5M2, I16, U16, F16, BF16, I32, U32, F32, I64, U64, F64 };

// "F32", "BF16", ...: the names the format writes.
std::string_view dtype_name(Dtype dtype);
// Bytes of one element.
std::uint64_t dtype_size(Dtype dtype);

struct TensorInfo {
    std::string name;
    Dtype dtype = Dtype::F32;
    std::vector<std::uint64_t> shape;  // outermost dimension first, as stored
    std::uint64_t elements = 1;        // the product of shape (1 for a scalar)
    std::uint64_t offset = 0;          // from the start of the file
    std::uint64_t size = 0;            // bytes: elements x dtype_size
};

class SafetensorsFile {
public:
    // Maps `path` and checks its header (messages name the fault; file errors
    // carry the system's text).
    static Result<SafetensorsFile> open(const std::filesystem::path& path);
    // Checks the header of bytes already in memory; `bytes` must outlive the
    // result (used for files that arrive in memory, and by the tests).
    static Result<SafetensorsFile> from_bytes(std::span<const std::uint8_t> bytes);

    SafetensorsFile(SafetensorsFile&&) noexcept;
    SafetensorsFile& operator=(SafetensorsFile&&) noexcept;
    ~SafetensorsFile();

    // The tensors in order of their data offsets.
    const std::vector<TensorInfo>& tensors() const { return tensors_; }
    // The tensor of that name, or null.
    const TensorInfo* find(std::string_view name) const;
    // The "__metadata__" map (string values only), empty when absent.
    const std::map<std::string, std::string, std::less<>>& metadata() const { return metadata_; }

    // The tensor's bytes in its stored dtype (little-endian).
    std::span<const std::uint8_t> bytes(const TensorInfo& tensor) const;

    // Copies `out.size()` of the tensor's stored bytes, from its byte `first`,
    // into `out`: with pread from a mapped file, so that a file cut short
    // since it was opened fails as read_f32 does instead of faulting. Fails
    // when the range is not inside the tensor.
    Status read_bytes(const TensorInfo& tensor, std::uint64_t first, std::span<std::uint8_t> out) const;

    // Widens `out.size()` values of the tensor, from its element `first`, to
    // 32-bit floats. A mapped file is read with pread rather than through the
    // mapping: pages of a mapping are reached one fault and one page walk at
    // a time, the read copies from the page cache at memory speed. F32 is
    // read straight into `out`, F16 below the streaming size into the upper
    // half of `out` and widened there, other dtypes through a small buffer.
    // Fails when the range is not inside the tensor, with the system's text
    // when a read fails, and with "the file is shorter than when it was
    // opened" when it was cut since.
    Status read_f32(const TensorInfo& tensor, std::uint64_t first, std::span<float> out) const;

private:
    struct Mapping;
    SafetensorsFile() = default;
    // `head` holds the file's first 8 bytes and, when its length is in
    // bounds, the header after them.
    static Result<SafetensorsFile> parse(SafetensorsFile file, std::span<const std::uint8_t> head);

    std::unique_ptr<Mapping> mapping_;  // null for from_bytes
    std::span<const std::uint8_t> data_;
    std::vector<TensorInfo> tensors_;
    std::map<std::string, std::string, std::less<>> metadata_;
};

// Reads `size` bytes of the open file `fd` at `offset` whole, with pread
// (so a file cut short under a mapping of it fails here instead of faulting
// there): the system's text when a read fails, "the file is shorter than
// when it was opened" when the file ends before them.
Status pread_whole(int fd, std::uint8_t* to, std::size_t size, std::uint64_t offset);

// Converts little-endian values of `dtype` to 32-bit floats; `out` holds
// exactly as many elements as `in` encodes. Refuses dtypes that are not
// numbers of up to 64 bits it can widen (all but none: every dtype of the
// format is accepted; 64-bit integers lose precision past 2^24).
Status convert_to_f32(Dtype dtype, std::span<const std::uint8_t> in, std::span<float> out);

// The tensor as 32-bit floats.
Result<std::vector<float>> tensor_to_f32(const SafetensorsFile& file, const TensorInfo& tensor);

// Copies the tensor into `dst`, a ggml tensor of the caller's type and of the
// same shape (ggml's ne[0] is the innermost, last stored dimension): the bytes
// as they are when the types agree, otherwise through 32-bit floats and
// ggml's conversion or quantization to dst's type. `dst` lives in host memory
// or in a backend buffer. The file is read with pread (read_bytes,
// read_f32). Fails on a shape or type mismatch, and as those reads fail.
Status copy_to_ggml(const SafetensorsFile& file, const TensorInfo& tensor, ggml_tensor* dst);

}  // namespace quill::ml
