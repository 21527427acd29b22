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
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/result.hpp"
#include "core/strict_json.hpp"

namespace quill {

using Bytes = std::vector<std::uint8_t>;

class PieceQueue;  // core/piece_queue.hpp

// What the page sent: a JSON value, or raw bytes when it passed a buffer:
// whole in memory, or a large body still arriving in pieces.
struct IpcPayload {
    std::variant<json::Json, Bytes, std::shared_ptr<PieceQueue>> value;

    bool is_bytes() const { return !std::holds_alternative<json::Json>(value); }
    const json::Json* json() const { return std::get_if<json::Json>(&value); }
    // Raw bytes in memory; none for JSON and for a body still arriving.
    const Bytes* bytes() const { return std::get_if<Bytes>(&value); }
    // A raw body still arriving; none otherwise.
    const std::shared_ptr<PieceQueue>* arriving() const { return std::get_if<std::shared_ptr<PieceQueue>>(&value); }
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

// Reads a raw body still arriving to its end, so that the payload holds it
// in memory; nothing for any other payload. Blocks while the pieces come:
// never call it on the thread that receives them. Fails with the body's
// failure (the payload then holds none).
Status gather_body(IpcPayload& payload);

// A channel argument: "__CHANNEL__:" and a decimal id that fits in 32 bits.
Result<std::uint32_t> take_channel_arg(const IpcPayload& payload, std::string_view command, std::string_view key);

// The id of a channel value, or none when it is not "__CHANNEL__:<u32>".
std::optional<std::uint32_t> parse_channel_id(std::string_view value);

}  // namespace quill
