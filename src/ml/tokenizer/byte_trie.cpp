/*
 * Stores byte strings in a flat vector of nodes that name their children by index, with node 0 as
 * the root; insertion and the prefix walk share one binary search, which needs each child list
 * sorted by byte.
 */
#include "byte_trie.hpp"

#include <algorithm>

namespace quill::ml::tok {

std::uint32_t ByteTrie::child(std::uint32_t node, unsigned char b) const {
    const auto& c = nodes_[node].children;
    auto it = std::lower_bound(c.begin(), c.end(), b, [](const auto& e, unsigned char x) { return e.first < x; });
    return it != c.end() && it->first == b ? it->second : k_none;
}

void ByteTrie::insert(std::string_view key, std::uint32_t value) {
    std::uint32_t node = 0;
    for (char ch : key) {
        const auto b = static_cast<unsigned char>(ch);
        std::uint32_t next = child(node, b);
        if (next == k_none) {
            next = static_cast<std::uint32_t>(nodes_.size());
            nodes_.emplace_back();
            // Taken only after emplace_back, which may move the nodes and leave an earlier
            // reference dangling.
            auto& c = nodes_[node].children;
            auto it = std::lower_bound(c.begin(), c.end(), b, [](const auto& e, unsigned char x) { return e.first < x; });
            c.insert(it, {b, next});
        }
        node = next;
    }
    // The first value inserted for a key wins; a repeated key changes nothing.
    if (nodes_[node].value == k_none) nodes_[node].value = value;
}

}  // namespace quill::ml::tok
