// One call from the page as the IPC bridge hands it on: the command name,
// the payload (JSON or raw bytes), the call's headers, the calling web view,
// a factory for channels towards that web view, and the responder.
//
// The responder answers once, from any thread; a second answer is ignored.
// A responder dropped without an answer answers the page with an error, so
// no call stays pending. Channel messages sent before the answer reach the
// page's handlers before the page sees the answer.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <variant>

#include "core/file_bytes.hpp"
#include "core/ipc_args.hpp"
#include "core/strict_json.hpp"
#include "shell/channel.hpp"

namespace shell {

using Headers = std::map<std::string, std::string, std::less<>>;  // lower-case names

// What the page receives: a JSON text (success), raw bytes (success, an
// ArrayBuffer on the page) held in memory or left in an open file, or a JSON
// text that rejects the call. The page cannot tell the two raw kinds apart.
struct InvokeReply {
    enum class Kind { json, bytes, file, error };
    Kind kind = Kind::json;
    std::string json;  // json and error
    quill::Bytes bytes;
    quill::FileBytes file;

    static InvokeReply ok_json(std::string text) { return {Kind::json, std::move(text), {}, {}}; }
    static InvokeReply ok_bytes(quill::Bytes b) { return {Kind::bytes, {}, std::move(b), {}}; }
    static InvokeReply ok_file(quill::FileBytes f) { return {Kind::file, {}, {}, std::move(f)}; }
    static InvokeReply error_json(std::string text) { return {Kind::error, std::move(text), {}, {}}; }
    // An error whose JSON value is the message string.
    static InvokeReply error_message(std::string_view message);
    // `value` written for the page (write_json), or the writer's message as
    // the error.
    static InvokeReply of_json(const quill::json::Json& value);
};

class Responder {
public:
    virtual ~Responder() = default;
    virtual void respond(InvokeReply reply) = 0;
};
using ResponderPtr = std::shared_ptr<Responder>;

struct Invoke {
    std::string command;
    quill::IpcPayload payload;
    Headers headers;
    std::string webview_label;
    std::function<ChannelPtr(std::uint32_t id)> channel;
    ResponderPtr responder;
};

class AppHandle;

// Returns false for a command it does not know (leaving `invoke` as it
// was); the shell then answers "Command {name} not found".
using CommandHandler = std::function<bool(Invoke& invoke, AppHandle& app)>;

// Writes a JSON value as text for the page; none when it cannot be written
// (a string that is not UTF-8), with the writer's message in `error`.
std::optional<std::string> write_json(const quill::json::Json& value, std::string* error = nullptr);

}  // namespace shell
