// A model's vocabulary: token text to id and back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "components.hpp"

namespace quill::ml::tok {

struct StringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

class Vocab {
public:
    // From a {"token": id} object; refuses ids that repeat or are far past
    // the number of tokens.
    static Result<Vocab> from_object(const Json& j, std::string_view component);
    void add(std::string token, std::uint32_t id);

    std::optional<std::uint32_t> id(std::string_view token) const {
        auto it = ids_.find(token);
        return it == ids_.end() ? std::nullopt : std::optional(it->second);
    }
    const std::string* token(std::uint32_t id) const {
        return id < tokens_.size() && has_[id] ? &tokens_[id] : nullptr;
    }
    std::size_t size() const { return ids_.size(); }

private:
    std::unordered_map<std::string, std::uint32_t, StringHash, std::equal_to<>> ids_;
    std::vector<std::string> tokens_;
    std::vector<bool> has_;
};

// "<0xAB>": the byte-fallback token of a byte.
std::string byte_token(std::uint8_t byte);

}  // namespace quill::ml::tok
