/*
 * Reads members of a component's JSON object for the builders, under two policies. Readers that
 * return a Result refuse a missing or mistyped member with a message naming the component; type_of
 * and bool_member fall back quietly, to an empty string and to the caller's value.
 */
#include "components.hpp"
#include "regex.hpp"

namespace quill::ml::tok {

// JSON that is no object yields an empty type too, since find then gives end().
std::string type_of(const Json& j) {
    auto it = j.find("type");
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

Result<std::string> string_member(const Json& j, std::string_view key, std::string_view component) {
    auto it = j.find(std::string(key));
    if (it == j.end() || !it->is_string())
        return fail(std::string(component) + ": \"" + std::string(key) + "\" must be a string");
    return it->get<std::string>();
}

// The range is tested on 64 bits before narrowing: 4294967296 would otherwise become id 0.
// Negative and fractional numbers fail the first test.
Result<std::uint32_t> token_id(const Json& value, std::string_view what, std::string_view component) {
    if (!value.is_number_unsigned() || value.get<std::uint64_t>() > 0xFFFFFFFFull)
        return fail(std::string(component) + ": " + std::string(what) + " must be a token id (0 to 4294967295), not " +
                    value.dump());
    return static_cast<std::uint32_t>(value.get<std::uint64_t>());
}

bool bool_member(const Json& j, std::string_view key, bool fallback) {
    auto it = j.find(std::string(key));
    return it != j.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

Result<Pattern> pattern_member(const Json& j, std::string_view component) {
    auto it = j.find("pattern");
    if (it == j.end() || !it->is_object()) return fail(std::string(component) + ": no pattern");
    // When both kinds are given, String wins over Regex.
    if (auto s = it->find("String"); s != it->end() && s->is_string()) return Pattern::literal(s->get<std::string>());
    if (auto r = it->find("Regex"); r != it->end() && r->is_string()) {
        auto p = Pattern::regex(r->get<std::string>());
        if (!p) return fail(std::string(component) + ": pattern " + r->dump() + ": " + p.error());
        return p;
    }
    return fail(std::string(component) + ": the pattern is neither a String nor a Regex");
}

}  // namespace quill::ml::tok
