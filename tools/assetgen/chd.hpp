// Building a CHD perfect-hash map over a set of keys: a seed and
// displacement pairs such that every key lands on its own slot under
// shell::phf_index. Buckets of about five keys, largest first.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "shell/assets.hpp"

namespace assetgen {

struct ChdLayout {
    std::uint64_t seed = 0;
    std::vector<shell::Disp> disps;
    // order[slot] = index of the key placed in that slot.
    std::vector<std::size_t> order;
};

quill::Result<ChdLayout> build_chd(const std::vector<std::string>& keys);

}  // namespace assetgen
