// A trie over byte strings for prefix searches: the Unigram lattice and the
// added-token matcher walk it from each position of the text.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace quill::ml::tok {

class ByteTrie {
public:
    ByteTrie() : nodes_(1) {}
    void insert(std::string_view key, std::uint32_t value);

    // Calls f(length, value) for every key that is a prefix of `text`, in
    // order of growing length.
    template <class F>
    void prefixes(std::string_view text, F&& f) const {
        std::uint32_t node = 0;
        for (std::size_t i = 0; i < text.size(); ++i) {
            node = child(node, static_cast<unsigned char>(text[i]));
            if (node == k_none) return;
            if (nodes_[node].value != k_none) f(i + 1, nodes_[node].value);
        }
    }

    static constexpr std::uint32_t k_none = 0xFFFFFFFFu;

private:
    struct Node {
        std::vector<std::pair<unsigned char, std::uint32_t>> children;  // sorted by byte
        std::uint32_t value = k_none;
    };
    std::uint32_t child(std::uint32_t node, unsigned char b) const;
    std::vector<Node> nodes_;
};

}  // namespace quill::ml::tok
