// Arguments of a command call, taken from the page's payload by camelCase
// key, with the dispatcher's error texts:
//   invalid args `{key}` for command `{name}`: {error}
// where {error} is "command {name} missing required key {key}",
// "command {name} expected a value for key {key} but the IPC call used a
// bytes payload", or the JSON reader's own description of a mismatch.
//
// Thread-safe (pure functions over the payload).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/result.hpp"
#include "core/strict_json.hpp"

namespace quill {

using Bytes = std::vector<std::uint8_t>;

// What the page sent: a JSON value, or raw bytes when it passed a buffer.
struct IpcPayload {
    std::variant<json::Json, Bytes> value;

    bool is_bytes() const { return std::holds_alternative<Bytes>(value); }
    const json::Json* json() const { return std::get_if<json::Json>(&value); }
    const Bytes* bytes() const { return std::get_if<Bytes>(&value); }
};

std::string invalid_args(std::string_view command, std::string_view key, std::string_view error);

// Decodes the member `key` of the payload as T. An optional T is none when
// the member is absent or null; a required one refuses both (but a free JSON
// value passes null on).
template <class T>
Result<T> take_arg(const IpcPayload& payload, std::string_view command, std::string_view key) {
    if (payload.is_bytes())
        return fail(invalid_args(command, key,
                                 "command " + std::string(command) + " expected a value for key " +
                                     std::string(key) + " but the IPC call used a bytes payload"));
    const json::Json& object = *payload.json();
    const json::Json* member = nullptr;
    if (object.is_object()) {
        auto it = object.find(std::string(key));
        if (it != object.end()) member = &*it;
    }
    if (!member) {
        if constexpr (json::is_optional_v<T>) return T{};
        return fail(invalid_args(command, key,
                                 "command " + std::string(command) + " missing required key " + std::string(key)));
    }
    auto decoded = json::decode<T>(*member);
    if (!decoded) return fail(invalid_args(command, key, decoded.error()));
    return decoded;
}

// A channel argument: "__CHANNEL__:" and a decimal id that fits in 32 bits.
Result<std::uint32_t> take_channel_arg(const IpcPayload& payload, std::string_view command, std::string_view key);

// The id of a channel value, or none when it is not "__CHANNEL__:<u32>".
std::optional<std::uint32_t> parse_channel_id(std::string_view value);

}  // namespace quill
