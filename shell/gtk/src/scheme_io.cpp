#include "scheme_io.hpp"

#include <libsoup/soup.h>

#include <algorithm>
#include <cctype>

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
struct BodyRead {
    gobj_ptr<GOutputStream> sink;
    std::function<void(quill::Bytes)> done;
};
}  // namespace

void read_request_body(WebKitURISchemeRequest* request, std::function<void(quill::Bytes)> done) {
    const auto in = adopt(webkit_uri_scheme_request_get_http_body(request));
    if (!in) {
        done({});
        return;
    }
    auto* read = new BodyRead{adopt(g_memory_output_stream_new_resizable()), std::move(done)};
    g_output_stream_splice_async(
        read->sink.get(), in.get(),
        static_cast<GOutputStreamSpliceFlags>(G_OUTPUT_STREAM_SPLICE_CLOSE_SOURCE |
                                              G_OUTPUT_STREAM_SPLICE_CLOSE_TARGET),
        G_PRIORITY_DEFAULT, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<BodyRead> r(static_cast<BodyRead*>(data));
            // A failed read hands on an empty body.
            g_autoptr(GError) error = nullptr;
            gssize n = g_output_stream_splice_finish(G_OUTPUT_STREAM(source), result, &error);
            quill::Bytes bytes;
            if (n >= 0) {
                auto* mem = G_MEMORY_OUTPUT_STREAM(r->sink.get());
                const auto* p = static_cast<const std::uint8_t*>(g_memory_output_stream_get_data(mem));
                bytes.assign(p, p + g_memory_output_stream_get_data_size(mem));
            }
            r->done(std::move(bytes));
        },
        read);
}

void finish_request(WebKitURISchemeRequest* request, int status, const OrderedHeaders& headers, GBytes* body) {
    auto stream = adopt(piece_stream_new(body));
    const gint64 length = static_cast<gint64>(g_bytes_get_size(body));
    auto response = adopt(webkit_uri_scheme_response_new(stream.get(), length));
    webkit_uri_scheme_response_set_status(response.get(), static_cast<guint>(status), nullptr);
    SoupMessageHeaders* out = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [name, value] : headers) {
        if (name == "content-type") webkit_uri_scheme_response_set_content_type(response.get(), value.c_str());
        soup_message_headers_append(out, name.c_str(), value.c_str());
    }
    webkit_uri_scheme_response_set_http_headers(response.get(), out);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response.get());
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
