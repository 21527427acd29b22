// The restricted unpickler of checkpoint files: reads the pickled dictionary
// of a saved state (names to tensors) and nothing else. See checkpoint.hpp
// for what it accepts.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/result.hpp"
#include "ml/safetensors.hpp"

namespace quill::ml {

struct PickledStorage {
    Dtype dtype = Dtype::F32;
    std::string key;             // the entry "data/<key>" beside the pickle
    std::uint64_t elements = 0;  // as the pickle declares it
};

struct PickledTensor {
    std::size_t storage = 0;  // index into PickledState::storages
    std::uint64_t offset = 0;
    std::vector<std::uint64_t> shape;
    std::vector<std::uint64_t> stride;
};

struct PickledState {
    std::vector<PickledStorage> storages;
    std::vector<std::pair<std::string, PickledTensor>> tensors;  // in dictionary order
};

// Reads `pickle`; entries of the top-level dictionary whose value is not a
// tensor are left out.
Result<PickledState> unpickle_state(std::span<const std::uint8_t> pickle);

}  // namespace quill::ml
