// The "websocket" plugin: the page's WebSocket client connections, on
// Boost.Beast over the async runtime, with TLS through OpenSSL checked
// against the system's trust store (and the options' extra certificates).
//
//   connect {url: "ws://..." | "wss://...", onMessage: "__CHANNEL__:<id>",
//            config?: {maxMessageSize?, maxFrameSize?, headers?: [[name, value]...]}}
//        -> id, once the opening handshake is done (its failure is the
//           call's error). Every message of the connection then reaches the
//           channel in order, alone or, when several were read one after
//           another, in an array of them (at most 256, or about 1 MiB):
//             {type: "Text", data: text}
//             {type: "Binary", data: base64}
//             {type: "Ping" | "Pong", data: base64}
//             {type: "Close", data: {code, reason} | null}   the last one
//             {type: "Error", data: message}                 the last one
//   send {id, message: {type: "Text", data} | {type: "Binary", data: base64}
//         | {type: "Ping" | "Pong", data?: base64}
//         | {type: "Close", data?: {code, reason}}}
//        -> null once written.
//   send {id, seq?, messages: [message...]}
//        -> [null | error text, ...], message by message, once each is
//           written or refused. Batches numbered by `seq` (0, 1, 2, ... per
//           connection) are written in that order whichever call comes
//           first, so a page may keep several under way; a number already
//           used, or more than 16 past the next one expected, refuses the
//           batch. Unnumbered batches are queued as they come.
//
// A message larger than maxMessageSize (default 64 MiB) ends the connection
// with close code 1009 and an Error to the page; frames the plugin sends
// are at most maxFrameSize (default 16 MiB) and 16 MiB each. The page sets
// either from 1 byte to 256 MiB. The page may not set the
// handshake's own headers (Host, Connection, Upgrade, Sec-WebSocket-*) or
// any Proxy-* header; no proxy is used.
//
// A connection belongs to the web view that opened it and ends with its
// page; one whose page goes while it shakes hands ends once the handshake
// does, and its connect fails. All end when the plugin goes (at exit).
// Every connection's socket work runs on one thread the plugin keeps for
// it. Thread-safe; connect and send block the calling thread until done
// (the shell runs plugin calls on the blocking pool).
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>

#include "shell/plugins/plugin_command.hpp"

namespace shell::plugins {

// The most a page may ask for as its largest message or frame: a message is
// held whole while it is read, and again as the page's copy, so a larger
// limit would let one peer take the process's memory.
inline constexpr std::size_t k_websocket_most_message_bytes = std::size_t{256} << 20;

// What goes out is cut into frames of at most this too: a client masks each
// frame in a buffer of the frame's size, made with the first message, so
// the buffer stays this small whatever the page asked.
inline constexpr std::size_t k_websocket_most_written_frame_bytes = std::size_t{16} << 20;

struct WebSocketOptions {
    // Certificates trusted besides the system's store (tests' own CA).
    std::optional<std::filesystem::path> extra_ca_file;
    std::chrono::milliseconds connect_timeout{30'000};
};

class WebSocketPlugin : public PluginCommands {
public:
    explicit WebSocketPlugin(WebSocketOptions options = {});
    ~WebSocketPlugin() override;  // closes every connection ("going away")

    std::string_view name() const override { return "websocket"; }
    PluginResult call(const PluginCall& call) override;
    void page_gone(std::string_view webview_label) override;

    std::size_t open_connections() const;

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace shell::plugins
