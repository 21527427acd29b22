/*
 * Holds the rules of the page-to-application call protocol, free of any windowing code. A request
 * is judged by method, origin and key, its body becomes a JSON or byte payload, and the command's
 * reply becomes an HTTP reply. Large byte replies are parked and fetched piece by piece under an
 * id. In the other direction, channel messages and events become script text for the page, where
 * numbering and digit strings tell what was sent and what arrived.
 */
#include "shell/ipc_protocol.hpp"

#include "core/hex.hpp"
#include "shell/assets.hpp"

#include <algorithm>
#include <charconv>

namespace shell::ipc {

// One leading slash is dropped before decoding, so an encoded slash stays part of the name:
// "/a%2Fb" gives "a/b".
std::optional<std::string> command_from_path(std::string_view path) {
    if (path.starts_with('/')) path.remove_prefix(1);
    std::string name = quill::percent_decode(path);
    if (name.empty()) return std::nullopt;
    return name;
}

std::optional<PluginKey> parse_plugin_key(std::string_view name) {
    constexpr std::string_view prefix = "plugin:";
    if (!name.starts_with(prefix)) return std::nullopt;
    name.remove_prefix(prefix.size());
    // The first bar splits the name: "plugin:fs|read|x" gives "fs" and "read|x". Without a bar the
    // second part stays empty.
    const auto bar = name.find('|');
    if (bar == std::string_view::npos) return PluginKey{std::string(name), {}};
    return PluginKey{std::string(name.substr(0, bar)), std::string(name.substr(bar + 1))};
}

// The loop runs over the longer text and has no early exit, so the time taken does not tell how
// many leading characters agree. The shorter text is padded with zeros, which is why unequal
// lengths set diff at the start: otherwise "a" would equal "a" followed by a zero byte.
bool constant_time_equal(std::string_view a, std::string_view b) {
    unsigned char diff = a.size() == b.size() ? 0 : 1;
    const std::size_t n = std::max(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
        const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
        diff |= static_cast<unsigned char>(x ^ y);
    }
    return diff == 0;
}

Verdict check_request(std::string_view method, const Headers& headers, std::string_view origin,
                      std::string_view invoke_key) {
    auto header = [&](std::string_view name) -> std::string_view {
        auto it = headers.find(name);
        return it == headers.end() ? std::string_view() : std::string_view(it->second);
    };
    // A request without an origin header reads as an empty origin and so does not match a real
    // one.
    const bool same_origin = header("origin") == origin;
    // A preflight is answered before the key test because browsers send it without the values of
    // custom headers; the key is due with the POST that follows.
    if (method == "OPTIONS") return same_origin ? Verdict::preflight : Verdict::wrong_origin;
    if (method != "POST") return Verdict::wrong_method;
    if (!same_origin) return Verdict::wrong_origin;
    auto key = headers.find(k_key_header);
    if (key == headers.end() || !constant_time_equal(key->second, invoke_key)) return Verdict::wrong_key;
    return Verdict::call;
}

// g++ 12 with the sanitizers sees the vector of a moved-into variant as
// maybe uninitialised; it is not.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
quill::Result<quill::IpcPayload> payload_from_body(std::string_view content_type, quill::Bytes body) {
    // Parameters after a semicolon are cut off. Without one, find gives npos and the whole text is
    // kept.
    const std::string_view type = content_type.substr(0, content_type.find(';'));
    quill::Result<quill::IpcPayload> out{std::in_place};
    if (type == "application/octet-stream") {
        out->value.emplace<quill::Bytes>(std::move(body));
    } else if (body.empty()) {
        // A call without a body counts as one with an empty JSON object.
        out->value.emplace<quill::json::Json>(quill::json::Json::object());
    } else {
        // Whatever the declared type, a body that is not an octet stream must parse as JSON. The
        // view borrows the bytes, so body has to live until the parse is done.
        auto parsed = quill::json::parse_strict(
            std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
        if (!parsed) return quill::fail("the call's JSON payload cannot be read: " + parsed.error());
        out->value.emplace<quill::json::Json>(std::move(*parsed));
    }
    return out;
}
#pragma GCC diagnostic pop

namespace {
// A page script can read a custom reply header across origins only when the expose list names it.
// park() later appends to this list, so these headers have to be set first.
void cors(Headers& h, std::string_view origin) {
    h["access-control-allow-origin"] = std::string(origin);
    h["access-control-expose-headers"] = std::string(k_channels_header);
    h["vary"] = "Origin";
}
quill::Bytes text_bytes(std::string_view s) { return quill::Bytes(s.begin(), s.end()); }
}  // namespace

HttpReply reply_for(InvokeReply reply, std::string_view origin, const std::string& channel_counts) {
    HttpReply out;
    // Set ahead of the switch, so that error replies too can be read by the page.
    cors(out.headers, origin);
    if (!channel_counts.empty()) out.headers[std::string(k_channels_header)] = channel_counts;
    switch (reply.kind) {
        case InvokeReply::Kind::json:
            out.headers["content-type"] = "application/json";
            out.body = text_bytes(reply.json);
            break;
        case InvokeReply::Kind::bytes:
            out.headers["content-type"] = "application/octet-stream";
            out.body = std::move(reply.bytes);
            break;
        case InvokeReply::Kind::file:
            out.headers["content-type"] = "application/octet-stream";
            // A file above one piece stays a file for in_pieces() and park() to deal with. A
            // smaller one is read here, and a failed read turns the reply into a 400 with a JSON
            // string.
            if (reply.file.size > k_reply_piece) {
                out.file = std::move(reply.file);
            } else if (auto bytes = quill::read_file_bytes(reply.file, 0, static_cast<std::size_t>(reply.file.size))) {
                out.body = std::move(*bytes);
            } else {
                out.status = 400;
                out.headers["content-type"] = "application/json";
                quill::json::Json j = "the reply cannot be read: " + bytes.error();
                // The replace handler swaps invalid UTF-8 in the error text for a replacement
                // character; the strict default would throw.
                out.body = text_bytes(j.dump(-1, ' ', false, quill::json::Json::error_handler_t::replace));
            }
            break;
        case InvokeReply::Kind::error:
            out.status = 400;
            out.headers["content-type"] = "application/json";
            out.body = text_bytes(reply.json);
            break;
    }
    return out;
}

HttpReply preflight_reply(std::string_view origin, std::string_view requested_headers) {
    HttpReply out;
    out.status = 204;
    cors(out.headers, origin);
    out.headers["access-control-allow-methods"] = "POST";
    // The headers the browser asked for are echoed back; the fixed list serves a preflight that
    // names none.
    out.headers["access-control-allow-headers"] =
        requested_headers.empty() ? std::string("content-type, quill-invoke-key") : std::string(requested_headers);
    out.headers["access-control-max-age"] = "600";
    return out;
}

HttpReply refusal(std::string_view message, std::string_view origin) {
    HttpReply out;
    out.status = 403;
    // Only the application's own origin may read why.
    cors(out.headers, origin);
    out.headers["content-type"] = "application/json";
    quill::json::Json j = std::string(message);
    out.body = text_bytes(j.dump());
    return out;
}

// The leading test makes the script do nothing on a page without the bridge object. json is pasted
// in as source text, so it must already be serialized.
std::string channel_script(std::uint32_t id, std::uint64_t seq, const std::string& json) {
    return "window.__QUILL__&&window.__QUILL__._c(" + std::to_string(id) + "," + std::to_string(seq) + "," + json +
           ")";
}

std::string event_script(std::string_view event, const std::string& payload_json) {
    quill::json::Json name = std::string(event);
    // The event name is written as an ASCII-only JSON string, so quotes or line breaks in it
    // cannot end the script literal.
    return "window.__QUILL__&&window.__QUILL__._e(" +
           name.dump(-1, ' ', true, quill::json::Json::error_handler_t::replace) + "," + payload_json + ")";
}

bool is_app_page(std::string_view uri, std::string_view origin) {
    return uri.size() > origin.size() && uri.starts_with(origin) && uri[origin.size()] == '/';
}

// Joins several scripts into one evaluation that runs them in order and returns one digit for each
// confirmed part. Confirmed, plain, confirmed can thus return "10": the first was taken, the last
// was not. If the page has moved to another origin, nothing runs and the result is empty.
std::string delivery_script(std::string_view origin, const std::vector<DeliveryPart>& parts) {
    quill::json::Json quoted = std::string(origin);
    std::string out = "(function(){if(location.origin!==" + quoted.dump() + ")return'';let r='';";
    for (const DeliveryPart& part : parts) {
        if (part.confirmed) out.append("r+=(").append(part.script).append(")?'1':'0';");
        else out.append(part.script).append(";");
    }
    out += "return r;})()";
    return out;
}

// The counterpart of delivery_script: count is the number of confirmed parts. A missing or short
// value leaves the rest false, so "1" with a count of 2 gives true, false.
std::vector<bool> delivery_results(std::optional<std::string_view> value, std::size_t count) {
    std::vector<bool> out(count, false);
    if (!value) return out;
    for (std::size_t i = 0; i < count && i < value->size(); ++i) out[i] = (*value)[i] == '1';
    return out;
}

// Decides whether a reply should go through park(). Errors and JSON replies stay whole whatever
// their size.
bool in_pieces(const HttpReply& reply) {
    auto type = reply.headers.find("content-type");
    return reply.status == 200 && type != reply.headers.end() && type->second == "application/octet-stream" &&
           (reply.body.size() > k_reply_piece || reply.file);
}

std::optional<std::uint64_t> parse_decimal(std::string_view text) {
    std::uint64_t n = 0;
    // "0" passes, while "", "007" and "+5" are refused, so a number has a single accepted
    // spelling.
    if (text.empty() || (text.size() > 1 && text[0] == '0') || text[0] < '0' || text[0] > '9') return std::nullopt;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return n;
}

// "12/0" asks for piece 0 of reply 12. In "12/0/1" the index text is "0/1", which parse_decimal
// refuses.
std::optional<PieceAsk> parse_piece_ask(std::string_view value) {
    const auto slash = value.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    auto id = parse_decimal(value.substr(0, slash));
    auto index = parse_decimal(value.substr(slash + 1));
    if (!id || !index) return std::nullopt;
    return PieceAsk{*id, *index};
}

// Moves the content out of the reply and leaves an empty body with a header "id:size", from which
// the page can work out the pieces. Ids count up and are not reused.
void ParkedReplies::park(HttpReply& reply) {
    const std::uint64_t id = next_id_++;
    const std::uint64_t size = reply.file ? reply.file->size : reply.body.size();
    // Rounds up: a size of two and a half pieces gives a count of 3.
    const auto count = static_cast<std::size_t>(size / k_reply_piece + (size % k_reply_piece != 0));
    Parked parked{nullptr, std::move(reply.file), size, std::vector<bool>(count), count};
    // Shared, so that a piece handed out stays valid after take() has erased the entry.
    if (!parked.file) parked.body = std::make_shared<const quill::Bytes>(std::move(reply.body));
    reply.body = {};
    reply.file.reset();
    reply.headers[std::string(k_reply_header)] = std::to_string(id) + ":" + std::to_string(size);
    reply.headers["access-control-expose-headers"] += ", " + std::string(k_reply_header);
    bodies_.emplace(id, std::move(parked));
}

// Hands out a piece once. An unknown id, an index past the end and a piece already taken give
// nothing.
std::optional<ParkedReplies::Piece> ParkedReplies::take(PieceAsk ask) {
    auto it = bodies_.find(ask.id);
    if (it == bodies_.end()) return std::nullopt;
    Parked& parked = it->second;
    if (ask.index >= parked.taken.size() || parked.taken[ask.index]) return std::nullopt;
    // Marked before the file is read, so a piece whose read fails is used up as well and still
    // counts towards releasing the entry.
    parked.taken[ask.index] = true;
    // index < count, so the offset is below the size and cannot wrap.
    const std::uint64_t offset = ask.index * k_reply_piece;
    // The last piece may be shorter: with a size of two pieces plus 10 bytes, index 2 gets 10.
    const auto size = static_cast<std::size_t>(std::min<std::uint64_t>(k_reply_piece, parked.size - offset));
    std::optional<Piece> piece;
    if (!parked.file) {
        piece = Piece{parked.body, static_cast<std::size_t>(offset), size};
    } else if (auto bytes = quill::read_file_bytes(*parked.file, offset, size)) {
        piece = Piece{std::make_shared<const quill::Bytes>(std::move(*bytes)), 0, size};
    }
    // Erasing ends the life of parked, so this comes after its last use.
    if (--parked.left == 0) bodies_.erase(it);
    return piece;
}

// One numbered message stream to the page. Sequence numbers start at 0 and are assigned under the
// send mutex together with the delivery, so messages reach deliver_ in the order of their numbers.
class CallChannels::One : public Channel {
public:
    One(std::uint32_t id, Deliver deliver) : id_(id), deliver_(std::move(deliver)) {}
    std::uint32_t id() const override { return id_; }
    bool send(const Json& message) override { return send_tracked(message, nullptr); }
    bool send_tracked(const Json& message, std::function<void()> taken) override {
        // ASCII-only text: the page evaluates it as script source.
        std::string text = message.dump(-1, ' ', true, Json::error_handler_t::replace);
        std::lock_guard lock(send_mutex_);  // one sequence per channel, in send order
        const std::uint64_t seq = sent_.fetch_add(1, std::memory_order_acq_rel);
        // Runs with send_mutex_ held: deliver_ must not send on the same channel from inside the
        // call, as the mutex is not recursive. The number is used up even when deliver_ returns
        // false.
        return deliver_(id_, seq, std::move(text), std::move(taken));
    }
    std::uint64_t sent() const { return sent_.load(std::memory_order_acquire); }

private:
    std::uint32_t id_;
    Deliver deliver_;
    std::mutex send_mutex_;
    std::atomic<std::uint64_t> sent_{0};
};

// Asking for an id again returns the same channel, so its numbering goes on instead of starting
// over.
ChannelPtr CallChannels::open(std::uint32_t id) {
    std::lock_guard lock(mutex_);
    for (auto& c : channels_)
        if (c->id() == id) return c;
    auto c = std::make_shared<One>(id, deliver_);
    channels_.push_back(c);
    return c;
}

// Gives text such as "3=2,7=0": channel 3 has sent two messages, channel 7 none. With no channel
// open the text is empty, and reply_for sets no header for an empty text.
std::string CallChannels::counts() const {
    std::lock_guard lock(mutex_);
    std::string out;
    for (const auto& c : channels_) {
        if (!out.empty()) out += ',';
        out += std::to_string(c->id()) + "=" + std::to_string(c->sent());
    }
    return out;
}

}  // namespace shell::ipc
