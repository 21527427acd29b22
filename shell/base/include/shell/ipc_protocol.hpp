// The wire rules of the IPC bridge, kept apart from GTK so they can be
// tested alone:
//   request   POST ipc://localhost/<percent-encoded command>
//             Origin: the application's page origin (set by the engine)
//             Quill-Invoke-Key: the per-run key (injected into app pages)
//             Content-Type: application/octet-stream (raw body) or JSON
//   reply     200 with application/json or application/octet-stream, or
//             400 with a JSON value that rejects the call;
//             Quill-Channels: "<id>=<count>,..." messages sent on each
//             channel of the call before the reply
//             Quill-Reply: "<id>:<size>" on a raw reply above one piece
//             (1 MiB), whose body then follows in pieces:
//   piece     POST ipc://localhost/.reply, Quill-Reply-Piece: "<id>/<index>"
//             (same origin and key checks): bytes [index MiB, +1 MiB) of
//             the body, each piece once
//   body      a raw body above one piece goes in pieces: POST
//             ipc://localhost/.body with Quill-Body-Size: "<size>" opens it
//             (reply: its id), the call carries Quill-Body: "<id>" and no
//             bytes, and POST ipc://localhost/.body with Quill-Body-Piece:
//             "<id>/<index>" carries bytes [index MiB, +1 MiB), answered
//             null once the call's reader has room for it
//   channel   window.__QUILL__._c(id, seq, value) on the calling web view
//   event     window.__QUILL__._e(name, payload)
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/file_bytes.hpp"
#include "core/ipc_args.hpp"
#include "core/result.hpp"
#include "shell/invoke.hpp"

namespace shell::ipc {

inline constexpr std::string_view k_key_header = "quill-invoke-key";
inline constexpr std::string_view k_channels_header = "Quill-Channels";
inline constexpr std::string_view k_reply_header = "Quill-Reply";
inline constexpr std::string_view k_piece_header = "quill-reply-piece";
inline constexpr std::string_view k_piece_path = "/.reply";
// WebKit hands a scheme reply to the page ever slower the more pieces it
// has; the page fetches a large raw reply in pieces of this size instead,
// several at once, and joins them.
inline constexpr std::size_t k_reply_piece = std::size_t{1} << 20;

// A raw request body above one piece travels in pieces of this size too:
// WebKit carries a large request body ever slower per byte (fresh memory in
// every process it passes), and the call can read the pieces as they come.
inline constexpr std::string_view k_body_path = "/.body";
inline constexpr std::string_view k_body_size_header = "quill-body-size";
inline constexpr std::string_view k_body_header = "quill-body";
inline constexpr std::string_view k_body_piece_header = "quill-body-piece";
inline constexpr std::size_t k_body_piece = k_reply_piece;
// The largest body in pieces: the largest Python job's inputs with room.
inline constexpr std::uint64_t k_largest_body = std::uint64_t{4} << 30;
// Pieces that wait for the call to read them; a piece past them waits,
// unanswered, until the call has read one.
inline constexpr std::size_t k_body_room = 4;
// Pieces of one body that may wait for room at once, and bodies one page
// may have open (each holds at most its room).
inline constexpr std::size_t k_most_waiting_pieces = 8;
inline constexpr std::size_t k_most_open_bodies = 16;

// A decimal number without sign, leading zeros or anything else; none for
// other text and for a number past 64 bits.
std::optional<std::uint64_t> parse_decimal(std::string_view text);

// The command of an IPC request path ("/local_ai_status"), percent-decoded;
// none for an empty name.
std::optional<std::string> command_from_path(std::string_view path);

struct PluginKey {
    std::string plugin;   // "fs"
    std::string command;  // "read_file"
};
// "plugin:<plugin>|<command>"; none for other names.
std::optional<PluginKey> parse_plugin_key(std::string_view name);

enum class Verdict { preflight, call, wrong_method, wrong_origin, wrong_key };

// What to do with a request, given its method and headers.
Verdict check_request(std::string_view method, const Headers& headers, std::string_view origin,
                      std::string_view invoke_key);

bool constant_time_equal(std::string_view a, std::string_view b);

// The payload of a call: raw bytes for application/octet-stream, else JSON
// text (an empty body is an empty object).
quill::Result<quill::IpcPayload> payload_from_body(std::string_view content_type, quill::Bytes body);

struct HttpReply {
    int status = 200;
    Headers headers;
    quill::Bytes body;
    // A raw body above one piece that is still in its file: it goes to the
    // page in pieces only, each read from the file when asked.
    std::optional<quill::FileBytes> file;
};

HttpReply reply_for(InvokeReply reply, std::string_view origin, const std::string& channel_counts);
HttpReply preflight_reply(std::string_view origin, std::string_view requested_headers);
// A refused request: 403 with the message as a JSON string.
HttpReply refusal(std::string_view message, std::string_view origin);

std::string channel_script(std::uint32_t id, std::uint64_t seq, const std::string& json);
std::string event_script(std::string_view event, const std::string& payload_json);

// Whether `uri` is one of the application's own pages: the page origin
// followed by a path.
bool is_app_page(std::string_view uri, std::string_view origin);
// A channel or event script for the page. A confirmed part's own value
// (whether a listener took the event) is reported back.
struct DeliveryPart {
    std::string script;
    bool confirmed = false;
};
// The evaluation that carries channel and event scripts into a web view:
// they run in order, and only while the view's document is of the page
// origin (a view can show another document: an error page, or the next
// page while it navigates), whose bridge no other page can fake. Its value
// is a text of one '1' (taken) or '0' per confirmed part, in order; empty
// when the document is not of the origin.
std::string delivery_script(std::string_view origin, const std::vector<DeliveryPart>& parts);
// Whether each of `count` confirmed parts was taken, from the evaluation's
// value (none when the evaluation failed).
std::vector<bool> delivery_results(std::optional<std::string_view> value, std::size_t count);

// Whether the reply's body goes to the page in pieces: raw bytes above one
// piece, in memory or in a file.
bool in_pieces(const HttpReply& reply);

struct PieceAsk {
    std::uint64_t id = 0;
    std::uint64_t index = 0;
};
// "<id>/<index>" in decimal (a reply's piece, or a body's); none for
// anything else.
std::optional<PieceAsk> parse_piece_ask(std::string_view value);

// The bodies of one web view's replies that the page fetches in pieces.
// Each piece is handed out once; a body goes once its last piece has, or
// when the view's document changes (clear). A body in a file is read a
// piece at a time as the page asks, so it is never held whole. Not
// thread-safe: the owner keeps it on one thread.
class ParkedReplies {
public:
    struct Piece {
        std::shared_ptr<const quill::Bytes> body;  // keeps the bytes alive
        std::size_t offset = 0;
        std::size_t size = 0;
    };
    // Moves the reply's body (or its file) here and says where to fetch it
    // (the Quill-Reply header); the reply goes out with an empty body.
    void park(HttpReply& reply);
    // The asked piece, once; none for an unknown body or piece, or a piece
    // whose file can no longer be read.
    std::optional<Piece> take(PieceAsk ask);
    void clear() { bodies_.clear(); }
    std::size_t size() const { return bodies_.size(); }

private:
    struct Parked {
        std::shared_ptr<const quill::Bytes> body;  // none for a body in a file
        std::optional<quill::FileBytes> file;
        std::uint64_t size = 0;
        std::vector<bool> taken;
        std::size_t left = 0;
    };
    std::uint64_t next_id_ = 1;
    std::map<std::uint64_t, Parked> bodies_;
};

// The channels one call opened, with the number of messages each has sent.
// Sends number messages 0, 1, 2, ... per channel; `deliver` carries one
// message to the page, and runs `taken` (when there is one) once as
// Channel::send_tracked says.
class CallChannels {
public:
    using Deliver =
        std::function<bool(std::uint32_t id, std::uint64_t seq, std::string json, std::function<void()> taken)>;
    explicit CallChannels(Deliver deliver) : deliver_(std::move(deliver)) {}

    ChannelPtr open(std::uint32_t id);
    // "<id>=<count>,..." in the order the channels were opened.
    std::string counts() const;

private:
    class One;
    Deliver deliver_;
    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<One>> channels_;  // guarded by mutex_
};

}  // namespace shell::ipc
