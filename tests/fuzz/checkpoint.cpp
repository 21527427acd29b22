// The checkpoint reader (ml/checkpoint.hpp) on any file: the zip archive,
// the restricted unpickler and the checks of every tensor against its
// storage, then what the mesh loader does with an accepted file: every
// tensor widened to 32-bit floats into memory of its size, strides
// followed. The two ways of widening must agree, and what all the tensors
// hold stays bounded by the file, as the reader promises: at most
// k_max_views_per_storage times the bytes of the storages it holds.
//
// The reader is handed the bytes as from_bytes takes a file that arrived
// in memory; open() maps a file and runs the same parse over the mapping.
#include <cstring>
#include <span>
#include <vector>

#include "fuzz_target.hpp"
#include "ml/checkpoint.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto file = quill::ml::CheckpointFile::from_bytes(std::span<const std::uint8_t>(data, size));
    if (!file) {
        fuzz::require(!file.error().empty(), "a refusal says why");
        return 0;
    }
    std::uint64_t held = 0;
    for (const auto& t : file->tensors()) {
        held += t.elements * quill::ml::dtype_size(t.dtype);
        fuzz::require(held <= quill::ml::k_max_views_per_storage * size, "the tensors hold no more than the file");
        fuzz::require(t.shape.size() == t.stride.size(), "a stride for each dimension");
        fuzz::require(file->find(t.name) != nullptr, "a listed tensor is found by its name");
        auto floats = quill::ml::checkpoint_tensor_to_f32(t);
        fuzz::require(floats.has_value(), "an accepted tensor widens to F32");
        fuzz::require(floats->size() == t.elements, "into one float per element");
        std::vector<float> into(static_cast<std::size_t>(t.elements));
        fuzz::require(quill::ml::checkpoint_tensor_into_f32(t, into).has_value(), "and into memory of its size");
        fuzz::require(into.empty() || std::memcmp(into.data(), floats->data(), into.size() * sizeof(float)) == 0,
                      "both ways give the same values");
    }
    return 0;
}
