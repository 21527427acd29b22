/*
 * Turns the page's commands into calls on Fetch objects, kept in a map under numeric ids. "fetch"
 * checks the page's input, builds a request and returns its id; "fetch_send" then waits for the
 * reply's head, and repeated "fetch_read_body" calls hand out the body until an empty piece. A
 * request leaves the map when a send or read fails, the body ends, the page cancels it or goes
 * away, or the plugin is destroyed. The map's mutex is released before a request is sent, read or
 * cancelled, so one slow transfer does not hold up the others.
 */
#include "shell/plugins/http_plugin.hpp"

#include <map>
#include <mutex>

#include "core/base64.hpp"
#include "core/runtime.hpp"
#include "fetch.hpp"
#include "net/url.hpp"

namespace shell::plugins {
namespace {

using http::Fetch;

struct ClientConfig {
    std::string method;
    std::string url;
    std::vector<std::vector<std::string>> headers;
    std::optional<std::string> data;  // base64
    std::optional<std::uint64_t> connectTimeout;
    std::optional<std::uint32_t> maxRedirections;
    // Kept as raw JSON so that a proxy of whatever shape is read and can be refused by fetch();
    // null counts as not set.
    std::optional<quill::json::Json> proxy;
    static constexpr std::string_view json_name = "ClientConfig";
    static constexpr auto json_fields = std::make_tuple(
        quill::json::field("method", &ClientConfig::method), quill::json::field("url", &ClientConfig::url),
        quill::json::field("headers", &ClientConfig::headers), quill::json::field("data", &ClientConfig::data),
        quill::json::field("connectTimeout", &ClientConfig::connectTimeout),
        quill::json::field("maxRedirections", &ClientConfig::maxRedirections),
        quill::json::field("proxy", &ClientConfig::proxy));
};

// Headers go out as a list of pairs, not as an object, so order and repeated names survive: two
// "set-cookie" fields become two pairs.
Json head_json(const http::ReplyHead& head, std::uint32_t rid) {
    Json headers = Json::array();
    for (const auto& [name, value] : head.headers) headers.push_back(Json::array({name, value}));
    return Json{{"status", head.status}, {"statusText", head.status_text}, {"headers", std::move(headers)},
                {"url", head.url}, {"rid", rid}};
}

}  // namespace

struct HttpPlugin::Impl {
    explicit Impl(HttpOptions o)
        : options(std::move(o)), multi(std::make_shared<http::CurlMulti>(quill::Runtime::global().io())) {}

    // constant after construction
    HttpOptions options;
    std::shared_ptr<http::CurlMulti> multi;

    mutable std::mutex mutex;
    // Shared ownership: a command inside send() or read_body() keeps its Fetch alive while another
    // thread erases the entry.
    std::map<std::uint32_t, std::shared_ptr<Fetch>> requests;  // guarded by mutex
    std::uint32_t next_rid = 1;                                // guarded by mutex

    quill::Result<std::shared_ptr<Fetch>> find(std::uint32_t rid) {
        std::lock_guard lock(mutex);
        auto it = requests.find(rid);
        if (it == requests.end()) return quill::fail("no request with id " + std::to_string(rid));
        return it->second;
    }
    // Finds and erases under one lock, so of two callers racing for a rid one gets the request and
    // the other null.
    std::shared_ptr<Fetch> take(std::uint32_t rid) {
        std::lock_guard lock(mutex);
        auto it = requests.find(rid);
        if (it == requests.end()) return nullptr;
        auto f = std::move(it->second);
        requests.erase(it);
        return f;
    }

    // Every refusal returns before a rid is drawn, so a failed call leaves no entry behind.
    PluginResult fetch(const PluginCall& c) {
        auto config = quill::take_arg<ClientConfig>(c.payload, c.command, "clientConfig");
        if (!config) return error(config.error());
        if (config->proxy && !config->proxy->is_null()) return error("a proxy cannot be set by the page");
        if (auto m = http::check_method(config->method); !m) return error(m.error());
        // Before anything else: a URL outside the scope is never touched.
        scope::ConfiguredUrlScope url_scope(c.scopes);
        if (auto allowed = scope::check_http_url(url_scope, config->url); !allowed) return error(allowed.error());
        // The client is handed the URL as the scope read it, never the raw
        // text, which another parser could read as another host.
        auto parsed = quill::net::parse_url(config->url);
        // The scope is asked again about the parsed form, since that is the text the request will
        // use; a URL allowed as typed but not in this form is refused.
        if (!parsed || !scope::check_http_url(url_scope, parsed->href()))
            return error("url not allowed on the configured scope: " + config->url);
        http::FetchSpec spec;
        spec.method = config->method;
        spec.url = parsed->href();
        for (const auto& pair : config->headers) {
            // The inner lists come from JSON with any length, so the size is tested before pair[0]
            // and pair[1] are read.
            if (pair.size() != 2) return error("a header is a pair of name and value");
            if (auto h = http::check_page_header(pair[0], pair[1]); !h) return error(h.error());
            spec.headers.emplace_back(pair[0], pair[1]);
        }
        if (config->data) {
            auto body = quill::decode_base64(*config->data);
            if (!body) return error("the request body is not base64: " + body.error());
            spec.body = std::move(*body);
        }
        spec.connect_timeout_ms = config->connectTimeout;
        // When absent, FetchSpec's default of 20 stays; an explicit 0 is passed on as 0.
        if (config->maxRedirections) spec.max_redirections = *config->maxRedirections;
        spec.scope = std::move(url_scope);
        // page_gone() later compares this label to find the requests of a page.
        spec.webview = std::string(c.window_label);
        auto request = std::make_shared<Fetch>(std::move(spec), multi,
                                               http::FetchLimits{options.held_body_limit, options.extra_ca_file});
        std::lock_guard lock(mutex);
        const std::uint32_t rid = next_rid++;
        requests.emplace(rid, std::move(request));
        return reply(rid);
    }
};

HttpPlugin::HttpPlugin(HttpOptions options) : impl_(std::make_shared<Impl>(std::move(options))) {}

HttpPlugin::~HttpPlugin() {
    std::map<std::uint32_t, std::shared_ptr<Fetch>> all;
    {
        // Only the swap happens under the lock; the requests are cancelled from the local map
        // afterwards.
        std::lock_guard lock(impl_->mutex);
        all.swap(impl_->requests);
    }
    for (auto& [rid, f] : all) f->cancel();
}

std::size_t HttpPlugin::open_requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->requests.size();
}

void HttpPlugin::page_gone(std::string_view webview_label) {
    std::vector<std::shared_ptr<Fetch>> gone;
    {
        std::lock_guard lock(impl_->mutex);
        for (auto it = impl_->requests.begin(); it != impl_->requests.end();) {
            if (it->second->webview() == webview_label) {
                gone.push_back(std::move(it->second));
                // erase() returns the next entry, so the iterator is advanced by hand only when
                // nothing was removed.
                it = impl_->requests.erase(it);
            } else {
                ++it;
            }
        }
    }
    // Cancelled with the lock released: a fetch_send woken by this calls take(), which needs the
    // same mutex and then finds the entry already gone.
    for (auto& f : gone) f->cancel();
}

PluginResult HttpPlugin::call(const PluginCall& c) {
    const std::string_view cmd = c.command;
    if (cmd == "fetch") return impl_->fetch(c);
    // Foreign commands are turned away before "rid" is read, so they get not_mine() and not an
    // argument error.
    if (cmd != "fetch_send" && cmd != "fetch_read_body" && cmd != "fetch_cancel" && cmd != "fetch_cancel_body")
        return not_mine();
    auto rid = quill::take_arg<std::uint32_t>(c.payload, cmd, "rid");
    if (!rid) return error(rid.error());
    if (cmd == "fetch_cancel" || cmd == "fetch_cancel_body") {
        // An unknown rid is no error here: cancelling twice, or after the body has ended, still
        // replies null.
        if (auto f = impl_->take(*rid)) f->cancel();
        return reply(nullptr);
    }
    auto f = impl_->find(*rid);
    if (!f) return error(f.error());
    if (cmd == "fetch_send") {
        auto head = (*f)->send();
        if (!head) {
            impl_->take(*rid);
            return error(head.error());
        }
        return reply(head_json(*head, *rid));
    }
    // A piece is what the plugin holds: the page takes it all in one call.
    auto piece = (*f)->read_body(impl_->options.held_body_limit);
    // The empty piece that marks the end still goes to the page, but its rid is dropped first; a
    // further read fails with "no request with id".
    if (!piece || piece->empty()) impl_->take(*rid);
    if (!piece) return error(piece.error());
    return reply_bytes(std::move(*piece));
}

}  // namespace shell::plugins
