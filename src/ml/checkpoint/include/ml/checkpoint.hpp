// Reader of PyTorch checkpoint files: a zip archive (stored entries, zip64
// allowed) holding "<archive>/data.pkl", a pickled dictionary of tensors,
// and one entry "<archive>/data/<key>" per storage.
//
// The pickle is never run as Python would: only the opcodes of pickle
// protocol 2 that a saved dictionary of tensors needs are understood, and
// only these globals may appear: collections.OrderedDict,
// torch._utils._rebuild_tensor_v2, torch._utils._rebuild_parameter and the
// Float, Half, BFloat16 and Double storages. Any other global is refused
// with its name, any other opcode with its code. Every tensor's size,
// strides and offset are checked against its storage (overflow-safe) before
// the file is accepted, and every storage against its zip entry; a tensor
// may not hold more elements than its storage, and all the tensors that
// share one storage together not more than twice its elements (so what the
// tensors hold is bounded by the file's size).
//
// A CheckpointFile is immutable once opened and may be read from several
// threads at once. Views point into the mapping and must not outlive it.
// The tensors' values are read from an opened file with pread, not through
// the mapping, so that a file cut short since it was opened fails the read
// ("... the file is shorter than when it was opened") instead of faulting.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "ml/safetensors.hpp"

namespace quill::ml {

// How many times its own elements the tensors viewing one storage may hold.
inline constexpr std::uint64_t k_max_views_per_storage = 2;

struct CheckpointTensor {
    std::string name;
    Dtype dtype = Dtype::F32;             // F32, F16, BF16 or F64
    std::vector<std::uint64_t> shape;     // outermost first
    std::vector<std::uint64_t> stride;    // in elements, one per dimension
    std::uint64_t storage_offset = 0;     // in elements
    std::uint64_t elements = 1;           // product of shape
    std::span<const std::uint8_t> storage;  // the storage's bytes (may be shared)
    // The opened file the storage is read from and the storage's offset in
    // it, while the CheckpointFile lives; -1 for one read from memory.
    int file = -1;
    std::uint64_t storage_at = 0;
};

class CheckpointFile {
public:
    // Maps `path` and reads its dictionary (file errors carry the system's
    // text; every other fault is named).
    static Result<CheckpointFile> open(const std::filesystem::path& path);
    // The same over bytes already in memory; `bytes` must outlive the result.
    static Result<CheckpointFile> from_bytes(std::span<const std::uint8_t> bytes);

    CheckpointFile(CheckpointFile&&) noexcept;
    CheckpointFile& operator=(CheckpointFile&&) noexcept;
    ~CheckpointFile();

    // The tensors in the dictionary's order.
    const std::vector<CheckpointTensor>& tensors() const { return tensors_; }
    // The tensor of that name, or null.
    const CheckpointTensor* find(std::string_view name) const;

private:
    struct Mapping;
    CheckpointFile() = default;
    static Result<CheckpointFile> parse(CheckpointFile file);

    std::unique_ptr<Mapping> mapping_;
    std::span<const std::uint8_t> bytes_;
    std::vector<CheckpointTensor> tensors_;
};

// The tensor's elements as 32-bit floats, in row-major order of its shape
// (strides followed).
Result<std::vector<float>> checkpoint_tensor_to_f32(const CheckpointTensor& tensor);

// The same into memory the caller owns, which must hold exactly the
// tensor's elements: a loader widens straight into its weight buffer
// instead of through a copy as large as the tensor.
Status checkpoint_tensor_into_f32(const CheckpointTensor& tensor, std::span<float> out);

}  // namespace quill::ml
