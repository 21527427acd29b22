/*
 * Serves a page's "connect" and "send" commands by turning their JSON arguments into calls on
 * Connection objects and waiting for the outcome. A successful connect stores the connection under
 * a numeric id, and send looks it up by that id. Both commands block the calling thread on a
 * future that the connections' own thread fulfils, so they must not run on that thread. The
 * connection map and the count of departed pages are shared under one mutex, which is released
 * before either wait. When a page goes or the plugin is destroyed, the stored connections are told
 * to go away.
 */
#include "shell/plugins/websocket_plugin.hpp"

#include <future>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "connection.hpp"
#include "core/base64.hpp"
#include "core/runtime.hpp"

namespace shell::plugins {
namespace {

using websocket::Connection;
using websocket::Outgoing;

// Sizes are read as 64-bit numbers so that size_limit can check their range before they become
// std::size_t. The proxy stays raw JSON because connect refuses it for being present and not null,
// whatever its shape.
struct ConnectionConfig {
    std::optional<std::uint64_t> maxMessageSize;
    std::optional<std::uint64_t> maxFrameSize;
    std::optional<std::vector<std::vector<std::string>>> headers;
    std::optional<quill::json::Json> proxy;
    static constexpr std::string_view json_name = "ConnectionConfig";
    static constexpr auto json_fields = std::make_tuple(
        quill::json::field("maxMessageSize", &ConnectionConfig::maxMessageSize),
        quill::json::field("maxFrameSize", &ConnectionConfig::maxFrameSize),
        quill::json::field("headers", &ConnectionConfig::headers), quill::json::field("proxy", &ConnectionConfig::proxy));
};

struct CloseFrame {
    std::uint16_t code = 1000;
    std::optional<std::string> reason;
    static constexpr std::string_view json_name = "CloseFrame";
    static constexpr auto json_fields =
        std::make_tuple(quill::json::field("code", &CloseFrame::code), quill::json::field("reason", &CloseFrame::reason));
};

// `data` stays raw JSON because its shape depends on `type`: a string for Text, base64 in a string
// for Binary, Ping and Pong, an object for Close.
struct Message {
    std::string type;
    std::optional<quill::json::Json> data;
    static constexpr std::string_view json_name = "WebSocketMessage";
    static constexpr auto json_fields =
        std::make_tuple(quill::json::field("type", &Message::type), quill::json::field("data", &Message::data));
};

// A size the page set in its config: from 1 byte to the most a message may
// hold.
quill::Result<std::optional<std::size_t>> size_limit(std::optional<std::uint64_t> asked, std::string_view name) {
    // Three outcomes: an error for a size out of range, an empty optional when the page set none,
    // so the caller keeps its default, or the size itself.
    if (!asked) return std::optional<std::size_t>();
    if (*asked == 0) return quill::fail(std::string(name) + " must be at least 1");
    if (*asked > k_websocket_most_message_bytes)
        return quill::fail(std::string(name) + " must be at most " + std::to_string(k_websocket_most_message_bytes));
    return std::optional<std::size_t>(static_cast<std::size_t>(*asked));
}

// The page's message as a frame to write.
quill::Result<Outgoing> outgoing_of(const Message& m) {
    auto text_data = [&]() -> quill::Result<std::string> {
        // Missing and null data both give an empty payload, so a Ping or Text without data is
        // accepted; a number or an object is refused.
        if (!m.data || m.data->is_null()) return std::string();
        if (!m.data->is_string()) return quill::fail("the data of a " + m.type + " message is a text");
        return m.data->get<std::string>();
    };
    // Goes through text_data first, so a value that is not a string gets that error and only real
    // text reaches the base64 decoder.
    auto bytes_data = [&]() -> quill::Result<std::string> {
        auto text = text_data();
        if (!text) return text;
        auto bytes = quill::decode_base64(*text);
        if (!bytes) return quill::fail("the data of a " + m.type + " message is not base64: " + bytes.error());
        return std::string(bytes->begin(), bytes->end());
    };
    Outgoing o;
    if (m.type == "Text") {
        o.kind = Outgoing::Kind::text;
        auto t = text_data();
        if (!t) return quill::fail(t.error());
        o.payload = std::move(*t);
    } else if (m.type == "Binary" || m.type == "Ping" || m.type == "Pong") {
        o.kind = m.type == "Binary" ? Outgoing::Kind::binary
                 : m.type == "Ping" ? Outgoing::Kind::ping
                                    : Outgoing::Kind::pong;
        auto b = bytes_data();
        if (!b) return quill::fail(b.error());
        o.payload = std::move(*b);
    } else if (m.type == "Close") {
        o.kind = Outgoing::Kind::close;
        // A Close without data keeps the defaults of Outgoing: code 1000 and no reason.
        if (m.data && !m.data->is_null()) {
            auto frame = quill::json::decode<CloseFrame>(*m.data);
            if (!frame) return quill::fail("invalid close frame: " + frame.error());
            // Codes a peer may send (RFC 6455, 7.4): 1000-1003, 1007-1014, 3000-4999.
            const auto c = frame->code;
            // The gaps between the ranges matter: 1005 and 1006 only report a closure locally and
            // must not appear in a frame, so 1005 fails here, while 1011 and 3000 pass.
            if (!((c >= 1000 && c <= 1003) || (c >= 1007 && c <= 1014) || (c >= 3000 && c <= 4999)))
                return quill::fail("the close code " + std::to_string(c) + " cannot be sent");
            o.code = c;
            o.reason = frame->reason.value_or("");
            // A control frame carries at most 125 bytes and the close code takes two of them. The
            // limit counts bytes, not characters, so non-ASCII text reaches it sooner.
            if (o.reason.size() > 123) return quill::fail("a close reason holds at most 123 bytes");
        }
    } else {
        return quill::fail("unknown message type " + m.type);
    }
    return o;
}

// Every connection's reads, writes and timers run on one thread of their
// own: a message is read, handed on and the next read begun without a hop
// to another thread of a shared executor each time.
boost::asio::io_context& connections_io() {
    // Never destroyed, as the global runtime: a connection may still close
    // while static destructors run.
    static quill::Runtime* runtime = new quill::Runtime(quill::Runtime::Options{1, 1, std::chrono::seconds(10)});
    return runtime->io();
}

}  // namespace

// Held through a shared_ptr by the plugin. Methods ending in `_locked` expect the caller to hold
// `mutex`, which is not recursive, so they must not take it again.
struct WebSocketPlugin::Impl {
    // constant after construction
    WebSocketOptions options;

    // `webview` is the label of the page that opened the connection; page_gone compares it to find
    // what to close.
    struct Entry {
        std::shared_ptr<Connection> connection;
        std::string webview;
    };
    mutable std::mutex mutex;
    std::map<std::uint32_t, Entry> connections;  // guarded by mutex
    std::uint32_t next_id = 1;                   // guarded by mutex
    // How many times the page of each web view has gone, so that a
    // handshake learns whether its page went while it ran.
    std::map<std::string, std::uint64_t, std::less<>> pages_gone;  // guarded by mutex

    // A label never seen counts as 0, so a page's first departure still shows as a change, from 0
    // to 1.
    std::uint64_t pages_gone_locked(std::string_view webview) const {
        auto it = pages_gone.find(webview);
        return it == pages_gone.end() ? 0 : it->second;
    }

    // Drops entries whose connection has ended.
    void sweep_locked() {
        // Runs only when a connect succeeds, so an ended connection can stay in the map until
        // then; readers of the map have to allow for that.
        std::erase_if(connections, [](const auto& e) { return e.second.connection->ended(); });
    }

    PluginResult connect(const PluginCall& c) {
        auto url = quill::take_arg<std::string>(c.payload, c.command, "url");
        if (!url) return error(url.error());
        auto config = quill::take_arg<std::optional<ConnectionConfig>>(c.payload, c.command, "config");
        if (!config) return error(config.error());
        auto target = websocket::parse_target(*url);
        if (!target) return error(target.error());
        websocket::ConnectOptions o;
        // The timeout and the extra CA file come from the plugin's options; the page's config has
        // no field that could change them.
        o.connect_timeout = options.connect_timeout;
        o.extra_ca_file = options.extra_ca_file;
        if (*config) {
            const ConnectionConfig& cc = **config;
            if (cc.proxy && !cc.proxy->is_null()) return error("a proxy cannot be set by the page");
            // The outer test is for a refused size, the inner one for a size that was given.
            // Without one, the default in ConnectOptions stands.
            if (auto size = size_limit(cc.maxMessageSize, "maxMessageSize"); !size) return error(size.error());
            else if (*size) o.max_message = **size;
            if (auto size = size_limit(cc.maxFrameSize, "maxFrameSize"); !size) return error(size.error());
            else if (*size) o.max_frame = **size;
            if (cc.headers)
                for (const auto& pair : *cc.headers) {
                    // The pair arrives as a plain array of any length, so its size is checked
                    // before the name and value are indexed.
                    if (pair.size() != 2) return error("a header is a pair of name and value");
                    if (auto h = websocket::check_handshake_header(pair[0], pair[1]); !h) return error(h.error());
                    o.headers.emplace_back(pair[0], pair[1]);
                }
        }
        auto channel = c.channel_arg("onMessage");
        if (!channel) return error(channel.error());
        if (!*channel) return error("the page's channel cannot be opened");

        // Taken before the handshake starts, so that a departure at any moment during it changes
        // the count compared afterwards.
        std::uint64_t page_of_call = 0;
        {
            std::lock_guard lock(mutex);
            page_of_call = pages_gone_locked(c.window_label);
        }
        // A promise cannot be copied but a std::function's target must be, so the callback holds
        // it through a shared_ptr.
        auto opened = std::make_shared<std::promise<quill::Status>>();
        auto result = opened->get_future();
        auto connection = websocket::open_connection(connections_io(), std::move(*target), std::move(o),
                                                     std::move(*channel),
                                                     [opened](quill::Status s) { opened->set_value(std::move(s)); });
        // The mutex is not held here, so a slow handshake does not hold up other calls or
        // page_gone.
        auto status = result.get();
        if (!status) return error(status.error());
        std::lock_guard lock(mutex);
        // If the count was 2 before the handshake and is 3 now, the page left meanwhile, and
        // page_gone could not find this connection because it had no entry yet. The check and the
        // insertion share one lock, so a later departure finds the entry.
        if (pages_gone_locked(c.window_label) != page_of_call) {
            // Its page's connections were closed while it shook hands.
            connection->go_away();
            return error("the page that asked for the connection is gone");
        }
        sweep_locked();
        const std::uint32_t id = next_id++;
        connections.emplace(id, Entry{std::move(connection), std::string(c.window_label)});
        return reply(id);
    }

    // One message (`message`), or several in order (`messages`): a page
    // that sends faster than one call per message batches what waits, and
    // numbers its batches (`seq`) to keep several calls under way. A
    // batch's reply says, message by message, null for written or why not.
    PluginResult send(const PluginCall& c) {
        auto id = quill::take_arg<std::uint32_t>(c.payload, c.command, "id");
        if (!id) return error(id.error());
        auto seq = quill::take_arg<std::optional<std::uint64_t>>(c.payload, c.command, "seq");
        if (!seq) return error(seq.error());
        // The shared_ptr is copied out under the lock, so the connection outlives this call even
        // if page_gone erases its entry meanwhile. It is looked up before the messages are read
        // because the failure path below needs it.
        std::shared_ptr<Connection> connection;
        {
            std::lock_guard lock(mutex);
            auto it = connections.find(*id);
            if (it != connections.end()) connection = it->second.connection;
        }
        auto batch = quill::take_arg<std::optional<std::vector<Message>>>(c.payload, c.command, "messages");
        if (!batch) {
            // A numbered call that cannot be read still takes its turn, so
            // the batches after it are not held up for ever.
            if (*seq && connection) connection->send(websocket::SendBatch{*seq, {}}, [](auto) {});
            return error(batch.error());
        }
        websocket::SendBatch frames{*seq, {}};
        if (*batch) {
            // A message that cannot be converted keeps its place as an error, so the outcomes line
            // up with what the page sent.
            frames.messages.reserve((*batch)->size());
            for (const Message& m : **batch) frames.messages.push_back(outgoing_of(m));
        } else {
            auto message = quill::take_arg<Message>(c.payload, c.command, "message");
            if (!message) return error(message.error());
            frames.messages.push_back(outgoing_of(*message));
            if (!frames.messages[0]) return error(frames.messages[0].error());
        }
        // Reported only after the messages are read, so malformed arguments are answered with
        // their own error even when the id is unknown.
        if (!connection) return error("no connection with id " + std::to_string(*id));
        // Queued together, answered together: one hop to the connection's
        // thread and one wake-up back, however many messages.
        auto written = std::make_shared<std::promise<std::vector<quill::Status>>>();
        auto outcome = written->get_future();
        connection->send(std::move(frames),
                         [written](std::vector<quill::Status> s) { written->set_value(std::move(s)); });
        // Waits until each message is written or refused. A numbered batch that arrives early also
        // waits for its predecessors: batch 3 is not queued before batch 2, which another call
        // must bring.
        const std::vector<quill::Status> statuses = outcome.get();
        if (!*batch) return statuses[0] ? reply(nullptr) : error(statuses[0].error());
        // For three messages of which the second was refused, the reply is null, the error text,
        // null; the call as a whole still succeeds.
        quill::json::Json replies = quill::json::Json::array();
        for (const auto& status : statuses)
            replies.push_back(status ? quill::json::Json(nullptr) : quill::json::Json(status.error()));
        return reply(std::move(replies));
    }
};

WebSocketPlugin::WebSocketPlugin(WebSocketOptions options) : impl_(std::make_shared<Impl>()) {
    impl_->options = std::move(options);
}

// The connections finish closing on their own thread after this returns; the io_context they run
// on is never destroyed, so it outlives the plugin.
WebSocketPlugin::~WebSocketPlugin() {
    std::lock_guard lock(impl_->mutex);
    for (auto& [id, e] : impl_->connections) e.connection->go_away();
    impl_->connections.clear();
}

PluginResult WebSocketPlugin::call(const PluginCall& c) {
    if (c.command == "connect") return impl_->connect(c);
    if (c.command == "send") return impl_->send(c);
    return not_mine();
}

void WebSocketPlugin::page_gone(std::string_view webview_label) {
    std::lock_guard lock(impl_->mutex);
    auto gone = impl_->pages_gone.find(webview_label);
    if (gone == impl_->pages_gone.end()) gone = impl_->pages_gone.emplace(std::string(webview_label), 0).first;
    // Counted even when the page has no stored connection, since a handshake still under way is
    // visible only through this count.
    ++gone->second;
    for (auto it = impl_->connections.begin(); it != impl_->connections.end();) {
        if (it->second.webview == webview_label) {
            it->second.connection->go_away();
            // erase returns the next entry, so the iterator advances only in the other branch;
            // incrementing the erased one would be undefined.
            it = impl_->connections.erase(it);
        } else {
            ++it;
        }
    }
}

std::size_t WebSocketPlugin::open_connections() const {
    std::lock_guard lock(impl_->mutex);
    std::size_t n = 0;
    // Ended connections may still be in the map, so each is asked; the map's size could be too
    // high.
    for (const auto& [id, e] : impl_->connections) n += e.connection->ended() ? 0 : 1;
    return n;
}

}  // namespace shell::plugins
