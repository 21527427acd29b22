// What a command body sees of one call from the page: its name, its
// arguments by camelCase key, the raw body (in memory, or still arriving in
// pieces for a command that reads it as it comes) and headers, channels to the
// calling web view, the application handle and the managed states; and what
// it gives back: a JSON value (null for "nothing"), raw bytes, raw bytes left
// in an open file (sent from it in pieces, never held whole), or an error
// message.
//
// Argument errors carry the dispatcher's texts (core/ipc_args.hpp); a body
// returns the first one it meets, so later arguments are not decoded.
//
// A CommandCall belongs to one call; it is moved into the command's task for
// asynchronous commands and must not outlive the application handle.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/byte_source.hpp"
#include "core/file_bytes.hpp"
#include "core/ipc_args.hpp"
#include "core/piece_queue.hpp"
#include "core/result.hpp"
#include "core/strict_json.hpp"
#include "shell/app_handle.hpp"
#include "shell/channel.hpp"

namespace quill::commands {

using Json = json::Json;
using Headers = std::map<std::string, std::string, std::less<>>;  // lower-case names

struct Reply {
    std::variant<Json, Bytes, FileBytes> value;
};
using CommandResult = Result<Reply>;

inline Reply null_reply() { return Reply{Json(nullptr)}; }
inline Reply json_reply(Json value) { return Reply{std::move(value)}; }
inline Reply bytes_reply(Bytes bytes) { return Reply{std::move(bytes)}; }
inline Reply file_reply(FileBytes file) { return Reply{std::move(file)}; }

// The reply of a body that yields T (encoded with json::encode) or fails.
template <class T>
CommandResult reply_from(Result<T> result) {
    if (!result) return fail(std::move(result.error()));
    if constexpr (std::is_void_v<T>) return null_reply();
    else if constexpr (std::is_same_v<T, Bytes>) return bytes_reply(std::move(*result));
    else if constexpr (std::is_same_v<T, FileBytes>) return file_reply(std::move(*result));
    else return json_reply(json::encode(*result));
}
inline CommandResult reply_from(Status result) {
    if (!result) return fail(std::move(result.error()));
    return null_reply();
}

// Makes the channel with the given id towards the calling web view.
using ChannelFactory = std::function<shell::ChannelPtr(std::uint32_t id)>;

class CommandCall {
public:
    CommandCall(std::string name, IpcPayload payload, Headers headers, std::string webview_label,
                shell::AppHandle& app, ChannelFactory channels)
        : name_(std::move(name)),
          payload_(std::move(payload)),
          headers_(std::move(headers)),
          webview_label_(std::move(webview_label)),
          app_(&app),
          channels_(std::move(channels)) {}

    const std::string& name() const { return name_; }
    shell::AppHandle& app() const { return *app_; }
    // Label of the calling window's web view.
    const std::string& webview_label() const { return webview_label_; }

    template <class T>
    Result<T> arg(std::string_view key) const {
        return take_arg<T>(payload_, name_, key);
    }

    // A channel argument: "__CHANNEL__:<id>" towards the calling web view.
    Result<shell::ChannelPtr> channel(std::string_view key) const {
        auto id = take_channel_arg(payload_, name_, key);
        if (!id) return fail(std::move(id.error()));
        return channels_(*id);
    }

    const IpcPayload& payload() const { return payload_; }

    // The raw body (moved out), or `json_message` ("expected the file's
    // bytes") when the page sent JSON. A body still arriving is read whole
    // first, blocking while it comes (asynchronous commands only); it fails
    // with the body's failure.
    Result<Bytes> take_body(std::string_view json_message) {
        if (payload_.arriving())
            if (auto whole = gather_body(payload_); !whole) return fail(std::move(whole.error()));
        if (auto* b = std::get_if<Bytes>(&payload_.value)) return std::move(*b);
        return fail(std::string(json_message));
    }

    // The raw body (moved out) as a source read once: a body still arriving
    // is read as its pieces come, never held whole (its reads block while
    // they wait: asynchronous commands only); one in memory is read from
    // there. `json_message` when the page sent JSON.
    Result<std::shared_ptr<ByteSource>> take_body_source(std::string_view json_message) {
        if (auto* arriving = std::get_if<std::shared_ptr<PieceQueue>>(&payload_.value)) {
            std::shared_ptr<ByteSource> source = std::move(*arriving);
            payload_.value = Bytes();
            return source;
        }
        if (auto* b = std::get_if<Bytes>(&payload_.value)) return std::make_shared<BytesSource>(std::move(*b));
        return fail(std::string(json_message));
    }

    // A header by lower-case name; absent, or not plain visible ASCII, is none.
    std::optional<std::string> header(std::string_view name) const {
        auto it = headers_.find(name);
        if (it == headers_.end()) return std::nullopt;
        for (unsigned char c : it->second)
            if (c < 0x20 || c > 0x7e) return std::nullopt;
        return it->second;
    }

    // Whether the call carries the header at all, whatever its value.
    bool has_header(std::string_view name) const { return headers_.contains(name); }

    template <class T>
    T& state() const {
        return app_->state<T>();
    }

private:
    std::string name_;
    IpcPayload payload_;
    Headers headers_;
    std::string webview_label_;
    shell::AppHandle* app_;
    ChannelFactory channels_;
};

using CommandHandler = CommandResult (*)(CommandCall&);

}  // namespace quill::commands
