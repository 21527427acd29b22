// The JSON-line protocol between the application and its pool coordinator
// child: one compact JSON object a line, "\n" ended, keys camelCase, ids
// unsigned 32-bit. Encoders write the members in the documented order;
// decoders take them in any order, ignore unknown keys and find the tag
// anywhere in the object. doc/pool-protocol.md describes the lines.
//
// Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/result.hpp"
#include "local_ai/generate.hpp"

namespace quill::local_ai::pool {

// A generation event inside an "event" line: the JSON of GenEvent, with any
// text where GenEvent holds one of its fixed words.
using WireEvent = GenEvent;

// ----- application to child (tag "op") -------------------------------------

struct LoadMessage {
    std::string file;                    // the model file name
    std::string path;                    // the model file's absolute path
    std::vector<std::string> workers;    // RPC endpoints, "ip:port"
    bool include_local = true;           // absent: true
    std::optional<std::uint32_t> n_ctx;  // written as null when none
    // Endpoint (as in `workers`) to the 64-digit pool token the link to it
    // starts with; written only when there is one.
    std::map<std::string, std::string> tokens;
};
struct GenerateMessage {
    std::uint32_t id = 0;
    GenerateRequest request;
};
struct CancelMessage {
    std::uint32_t id = 0;
};
struct ShutdownMessage {};
using ToChild = std::variant<LoadMessage, GenerateMessage, CancelMessage, ShutdownMessage>;

// ----- child to application (tag "type") -----------------------------------

struct ReadyMessage {
    std::uint64_t load_ms = 0;
    std::vector<std::string> devices;  // one label per pooled device, in pool order
};
struct FailedMessage {
    std::string message;
};
struct EventMessage {
    std::uint32_t id = 0;
    WireEvent event;
};
using FromChild = std::variant<ReadyMessage, FailedMessage, EventMessage>;

// One line's JSON text, without the "\n".
std::string encode_to_child(const ToChild& message);
std::string encode_from_child(const FromChild& message);

// Decodes one whole line (already stripped of its line end and trimmed).
// Errors in the JSON reader's words: "missing field `op`", "unknown variant
// `x`, expected one of `load`, `generate`, `cancel`, `shutdown`", a member's
// type mismatch, or the parser's message.
Result<ToChild> decode_to_child(std::string_view line);
Result<FromChild> decode_from_child(std::string_view text);

// The application's reading of one line of the child's output: text before
// the first "{" is ignored, the rest trimmed and decoded; none for a line
// without "{" or one that does not decode.
std::optional<FromChild> parse_child_line(std::string_view line);

// The event as the page receives it: a finish other than "length" and
// "cancel" becomes "stop", a stage other than "queued" and "loading" becomes
// "prompt"; texts and numbers pass through.
GenEvent gen_event_from_wire(WireEvent event);
inline WireEvent wire_event_from_gen_event(const GenEvent& event) { return event; }

}  // namespace quill::local_ai::pool
