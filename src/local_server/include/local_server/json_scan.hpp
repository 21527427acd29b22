// A fast look at a JSON text for the local servers: whether it is one
// well-formed JSON value (RFC 8259; the bytes must already be valid UTF-8),
// and, for an object, where each top-level member's value lies. Request
// bodies run to tens of megabytes (base64 chunks and whole files); this reads
// them at memory speed, and only the members a server needs are decoded.
//
// A key that repeats keeps its last value, as the page's own JSON reader
// does. Arrays and objects nested deeper than json::k_max_json_depth are
// refused, as parse_strict refuses them: a value handed out can then be
// parsed, copied and written, all of which recurse once per level, without
// running out of stack. Pure functions; thread-safe. The views point into
// the scanned text.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/strict_json.hpp"

namespace quill::local_server {

struct JsonScan {
    bool is_object = false;
    // Top-level members of an object: decoded key and the raw text of the
    // value, in order of first appearance.
    std::vector<std::pair<std::string, std::string_view>> members;

    // The raw value of `key`, or none.
    std::optional<std::string_view> member(std::string_view key) const;
};

// None when `text` is not exactly one JSON value (surrounding white space
// allowed) or nests too deep.
std::optional<JsonScan> scan_json(std::string_view text);

// The text of a raw JSON string value (quotes included), unescaped; none
// when `raw` is not a string. `raw` must come from scan_json.
std::optional<std::string> decode_json_string(std::string_view raw);

// The object's members as a JSON value: strings through the fast decoder,
// other values through the JSON reader. None when `text` is not an object.
std::optional<json::Json> parse_json_object(std::string_view text);

}  // namespace quill::local_server
