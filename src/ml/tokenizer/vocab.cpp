/*
 * Fills a two-way vocabulary, from token text to id through a hash map and from id to text through
 * a table indexed by id. Loading from JSON makes one pass to check the ids and find the largest,
 * then a second to add the entries. The table and its presence flags are resized together, which
 * lets a lookup test one size for both.
 */
#include "vocab.hpp"

#include <algorithm>
#include <cstdio>

namespace quill::ml::tok {

Result<Vocab> Vocab::from_object(const Json& j, std::string_view component) {
    if (!j.is_object()) return fail(std::string(component) + ": the vocab must be an object");
    // Checked first, so the reverse table is made once at its size.
    std::uint64_t largest = 0;
    for (const auto& [token, id] : j.items()) {
        if (!id.is_number_unsigned() || id.get<std::uint64_t>() > 0xFFFFFFFFull)
            return fail(std::string(component) + ": the id of \"" + token + "\" is not a 32-bit number");
        const auto n = id.get<std::uint64_t>();
        // Ids are dense in real files; one far past the count would make the
        // reverse table huge.
        if (n > 4 * j.size() + 1024)
            return fail(std::string(component) + ": the id " + std::to_string(n) + " of \"" + token +
                        "\" is far past the " + std::to_string(j.size()) + " tokens");
        largest = std::max(largest, n);
    }
    Vocab v;
    v.ids_.reserve(j.size());
    // An empty object leaves largest at 0, which would otherwise still make a slot for id 0.
    if (!j.empty()) {
        v.tokens_.resize(static_cast<std::size_t>(largest) + 1);
        v.has_.resize(static_cast<std::size_t>(largest) + 1);
    }
    for (const auto& [token, id] : j.items()) v.add(token, static_cast<std::uint32_t>(id.get<std::uint64_t>()));
    return v;
}

void Vocab::add(std::string token, std::uint32_t id) {
    if (id >= tokens_.size()) {
        tokens_.resize(std::size_t{id} + 1);
        has_.resize(std::size_t{id} + 1);
    }
    // The first token added for an id keeps the reverse entry. The flag tells an id that was never
    // added from one whose token is the empty string.
    if (!has_[id]) {
        tokens_[id] = token;
        has_[id] = true;
    }
    // The text is moved only after the reverse table has its copy. emplace does not overwrite, so
    // a token added twice keeps its first id.
    ids_.emplace(std::move(token), id);
}

std::string byte_token(std::uint8_t byte) {
    // The text takes six characters and a terminator: byte 10 gives "<0x0A>".
    char buf[8];
    std::snprintf(buf, sizeof buf, "<0x%02X>", byte);
    return buf;
}

}  // namespace quill::ml::tok
