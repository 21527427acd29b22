#include "scheme_io.hpp"

#include <libsoup/soup.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <vector>

#include "arriving_stream.hpp"
#include "gobj.hpp"
#include "piece_stream.hpp"

namespace shell::gtk {

Headers request_headers(WebKitURISchemeRequest* request) {
    Headers out;
    SoupMessageHeaders* h = webkit_uri_scheme_request_get_http_headers(request);
    if (!h) return out;
    SoupMessageHeadersIter it;
    soup_message_headers_iter_init(&it, h);
    const char* name = nullptr;
    const char* value = nullptr;
    while (soup_message_headers_iter_next(&it, &name, &value)) {
        std::string key(name);
        std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
        auto [pos, inserted] = out.emplace(key, value ? value : "");
        if (!inserted) pos->second += std::string(", ") + (value ? value : "");
    }
    return out;
}

namespace {
// Reads land straight in the body, as much as it has room for: one copy of
// each byte, and a turn of the loop per read rather than per few kilobytes.
// The room is the length the request gives (up to a bound), else it doubles
// as it fills; a full body first reads into a small spare piece, so that a
// body that ends right there takes no fresh room it would never use.
constexpr std::size_t k_first_room = std::size_t{64} << 10;
constexpr std::size_t k_spare = std::size_t{64} << 10;
constexpr std::size_t k_most_room_ahead = std::size_t{256} << 20;

struct BodyRead {
    gobj_ptr<GInputStream> in;
    quill::Bytes bytes;
    std::size_t filled = 0;
    std::function<void(quill::Bytes)> done;
    std::vector<std::uint8_t> spare;  // while it is being read into
    std::size_t limit = SIZE_MAX;     // the reading stops once this many are in
};

void read_more(std::unique_ptr<BodyRead> r);

void on_read(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<BodyRead> r(static_cast<BodyRead*>(data));
    g_autoptr(GError) error = nullptr;
    const gssize read = g_input_stream_read_finish(G_INPUT_STREAM(source), result, &error);
    if (read < 0) {
        // A failed read hands on an empty body.
        r->done({});
        return;
    }
    const auto n = static_cast<std::size_t>(read);
    if (n == 0) {
        r->bytes.resize(r->filled);
        r->done(std::move(r->bytes));
        return;
    }
    if (!r->spare.empty()) {
        r->bytes.resize(std::min(std::max(r->bytes.size() * 2, r->filled + n), r->limit));
        std::copy_n(r->spare.data(), n, r->bytes.data() + r->filled);
        r->spare = {};
    }
    r->filled += n;
    if (r->filled == r->limit) {
        r->bytes.resize(r->filled);
        r->done(std::move(r->bytes));
        return;
    }
    read_more(std::move(r));
}

void read_more(std::unique_ptr<BodyRead> r) {
    std::uint8_t* room;
    std::size_t space;
    if (r->filled < r->bytes.size()) {
        room = r->bytes.data() + r->filled;
        space = r->bytes.size() - r->filled;
    } else {
        r->spare.resize(k_spare);
        room = r->spare.data();
        space = r->spare.size();
    }
    // No read takes the body past its limit, so a body cut there has exactly
    // that many bytes.
    space = std::min(space, r->limit - r->filled);
    GInputStream* in = r->in.get();
    g_input_stream_read_async(in, room, space, G_PRIORITY_DEFAULT, nullptr, on_read, r.release());
}

std::size_t first_room(const Headers& headers) {
    auto it = headers.find("content-length");
    std::uint64_t length = 0;
    if (it == headers.end()) return k_first_room;
    const std::string& text = it->second;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), length);
    if (error != std::errc() || end != text.data() + text.size()) return k_first_room;
    return static_cast<std::size_t>(std::min<std::uint64_t>(length, k_most_room_ahead));
}
}  // namespace

void read_request_body(WebKitURISchemeRequest* request, std::function<void(quill::Bytes)> done, std::size_t most) {
    auto in = adopt(webkit_uri_scheme_request_get_http_body(request));
    if (!in) {
        done({});
        return;
    }
    const std::size_t limit = most == SIZE_MAX ? SIZE_MAX : most + 1;
    auto r = std::unique_ptr<BodyRead>(new BodyRead{std::move(in), {}, 0, std::move(done), {}, limit});
    r->bytes.resize(std::min(first_room(request_headers(request)), limit));
    read_more(std::move(r));
}

namespace {
void finish_with_stream(WebKitURISchemeRequest* request, int status, const OrderedHeaders& headers,
                        GInputStream* stream, gint64 length) {
    auto response = adopt(webkit_uri_scheme_response_new(stream, length));
    webkit_uri_scheme_response_set_status(response.get(), static_cast<guint>(status), nullptr);
    SoupMessageHeaders* out = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [name, value] : headers) {
        if (name == "content-type") webkit_uri_scheme_response_set_content_type(response.get(), value.c_str());
        soup_message_headers_append(out, name.c_str(), value.c_str());
    }
    webkit_uri_scheme_response_set_http_headers(response.get(), out);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}
}  // namespace

void finish_request(WebKitURISchemeRequest* request, int status, const OrderedHeaders& headers, GBytes* body) {
    auto stream = adopt(piece_stream_new(body));
    finish_with_stream(request, status, headers, stream.get(), static_cast<gint64>(g_bytes_get_size(body)));
}

void finish_request(WebKitURISchemeRequest* request, int status, const OrderedHeaders& headers,
                    std::shared_ptr<quill::PieceQueue> body) {
    const auto length = static_cast<gint64>(body->size());
    auto stream = adopt(arriving_stream_new(std::move(body)));
    finish_with_stream(request, status, headers, stream.get(), length);
}

void finish_request(WebKitURISchemeRequest* request, int status, const OrderedHeaders& headers, quill::Bytes body) {
    auto* owned = new quill::Bytes(std::move(body));
    g_autoptr(GBytes) bytes = g_bytes_new_with_free_func(owned->data(), owned->size(),
                                                         [](gpointer p) { delete static_cast<quill::Bytes*>(p); }, owned);
    finish_request(request, status, headers, bytes);
}

void finish_request(WebKitURISchemeRequest* request, ipc::HttpReply reply) {
    finish_request(request, reply.status, OrderedHeaders(reply.headers.begin(), reply.headers.end()),
                   std::move(reply.body));
}

}  // namespace shell::gtk
