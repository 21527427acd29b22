// The page scheme, the IPC bridge and the application's own schemes.
#include <libsoup/soup.h>

#include "core/log.hpp"
#include "core/panic.hpp"
#include "core/piece_queue.hpp"
#include "core/runtime.hpp"
#include "app_impl.hpp"
#include "scheme_io.hpp"
#include "window_impl.hpp"
#include "shell/ipc_protocol.hpp"
#include "shell/pages.hpp"
#include "shell/plugins/plugin_router.hpp"

namespace shell::gtk {
namespace {
constexpr std::string_view k_log = "shell::ipc";

// Reads the label stored on the view that sent the request. A request without a view, or a view
// without a label, gives an empty string, so callers must treat that as an unknown window.
std::string label_of(WebKitURISchemeRequest* request) {
    WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
    if (!view) return {};
    const char* label = static_cast<const char*>(g_object_get_data(G_OBJECT(view), "quill-label"));
    return label ? label : "";
}

// An absent header and an empty one look the same here, so code that needs to know whether a
// header was sent asks contains() first.
std::string header_value(const Headers& h, std::string_view name) {
    auto it = h.find(name);
    return it == h.end() ? std::string() : it->second;
}

// What a call that came after the application began to close is answered.
InvokeReply closing_reply() { return InvokeReply::error_message(std::string(k_closing_message)); }

// Answers one IPC call, once, from any thread, on the main thread with the
// reference on the request. Responders keep only the main thread's
// identity, so a task that answers while the application goes away touches
// nothing of it. Until it answers (or is dropped) it holds the call's pass:
// a command that goes on off the main thread keeps the application until
// then.
class IpcResponder final : public Responder {
public:
    IpcResponder(App::Impl& app, WebKitURISchemeRequest* request, std::weak_ptr<GtkWindowImpl> window,
                 std::shared_ptr<ipc::CallChannels> channels, std::string command, CallGate::Pass pass)
        : main_(app.main),
          pass_(std::move(pass)),
          request_(retain(request)),
          window_(std::move(window)),
          channels_(std::move(channels)),
          command_(std::move(command)) {}

    // Dropping the last reference to an unanswered responder still answers the page, so a command
    // that forgets to reply does not leave the call hanging. The exchange keeps this from
    // following an earlier answer.
    ~IpcResponder() override {
        if (!answered_.exchange(true))
            send(InvokeReply::error_message("command " + command_ + " ended without an answer"));
    }

    // The first answer wins and later ones are ignored, which lets error paths respond without
    // knowing whether the command already did. The pass is given up only after the answer has been
    // handed to the main thread.
    void respond(InvokeReply reply) override {
        if (answered_.exchange(true)) return;
        send(std::move(reply));
        pass_.reset();
    }

private:
    // Runs at most once per responder, because both callers go through answered_ first; it moves
    // the request out, so a second run would have none to finish.
    void send(InvokeReply reply) {
        // Counted now, after every message the command sent before answering.
        std::string counts = channels_ ? channels_->counts() : std::string();
        // Held by shared_ptr because the posted task is a std::function, which must be copyable,
        // while the reply should be moved into finish_request() and not copied.
        auto http = std::make_shared<ipc::HttpReply>(ipc::reply_for(std::move(reply), k_page_origin, counts));
        // The conversion from gobj_ptr carries its deleter along, so the last copy still unrefs
        // the request.
        std::shared_ptr<WebKitURISchemeRequest> r(std::move(request_));
        main_.post([r, http, window = window_] {
            // A large raw body waits in the window for the page to fetch it
            // in pieces (a window that is gone gets it whole, and drops it).
            if (ipc::in_pieces(*http))
                if (auto w = window.lock()) w->parked_replies().park(*http);
            finish_request(r.get(), std::move(*http));
        });
    }

    MainThread main_;
    CallGate::Pass pass_;  // only the answering thread resets it
    gobj_ptr<WebKitURISchemeRequest> request_;
    // Weak, so a slow command does not keep a closed window alive.
    std::weak_ptr<GtkWindowImpl> window_;
    std::shared_ptr<ipc::CallChannels> channels_;
    std::string command_;
    // Atomic because a command may answer on one thread while another drops its reference.
    std::atomic<bool> answered_{false};
};

// Holds the request's pass as IpcResponder does.
class CustomResponder final : public SchemeResponder {
public:
    CustomResponder(App::Impl& app, WebKitURISchemeRequest* request, CallGate::Pass pass)
        : main_(app.main), pass_(std::move(pass)), request_(retain(request)) {}
    // A handler that lets go of its responder without answering gives the page a 500 with an empty
    // body.
    ~CustomResponder() override {
        if (!answered_.exchange(true)) {
            SchemeResponse r;
            r.status = 500;
            send(std::move(r));
        }
    }
    void respond(SchemeResponse response) override {
        if (answered_.exchange(true)) return;
        send(std::move(response));
        pass_.reset();
    }

private:
    void send(SchemeResponse response) {
        auto r = std::make_shared<SchemeResponse>(std::move(response));
        std::shared_ptr<WebKitURISchemeRequest> request(std::move(request_));
        // A response carries either a body still arriving, which is passed on as a stream of its
        // own, or one already whole. The arriving one is taken when both are set.
        main_.post([request, r] {
            if (r->arriving) finish_request(request.get(), r->status, r->headers, std::move(r->arriving));
            else finish_request(request.get(), r->status, r->headers, std::move(r->body));
        });
    }
    MainThread main_;
    CallGate::Pass pass_;  // only the answering thread resets it
    gobj_ptr<WebKitURISchemeRequest> request_;
    std::atomic<bool> answered_{false};
};

// Unwraps three layers in order: an empty result means nothing answered to the key, an error
// inside it is the plugin's or the permission check's message, and a value is either raw bytes,
// moved out uncopied, or JSON.
InvokeReply plugin_reply(const std::string& key, plugins::PluginResult result) {
    if (!result) return InvokeReply::error_message("Command " + key + " not found");
    if (!*result) return InvokeReply::error_message(result->error());
    if (auto* bytes = std::get_if<quill::Bytes>(&**result)) return InvokeReply::ok_bytes(std::move(*bytes));
    return InvokeReply::of_json(std::get<quill::json::Json>(**result));
}

// A plugin call: the permission check, then the plugin, on the blocking
// pool (plugins read files and wait for dialogs). The task holds the call's
// pass while it runs: the application, its plugins and its permissions
// stay until it is done, whenever the pool gets to it.
void run_plugin_call(App::Impl& app, Invoke invoke, CallGate::Pass pass) {
    auto call = std::make_shared<Invoke>(std::move(invoke));
    quill::Runtime::global().spawn_blocking([&app, call, pass = std::move(pass)] {
        // A reference into the shared call, which the task's closure keeps alive until the task
        // has ended.
        const std::string& key = call->command;
        try {
            // Plugins read raw bodies whole.
            if (auto whole = quill::gather_body(call->payload); !whole) {
                call->responder->respond(InvokeReply::error_message(whole.error()));
                return;
            }
            // The bridge let only the application's own pages through.
            const AclRequest acl{key, call->webview_label, call->webview_label, true};
            auto result = plugins::route_plugin_call(*app.context.acl, app.plugin_list,
                                                     plugins::RoutedCall{acl, call->payload, call->headers, app, call->channel});
            call->responder->respond(plugin_reply(key, std::move(result)));
        } catch (...) {
            // Reached on a throw from the routing, the plugin or the reply's conversion. If an
            // answer had already gone out, the one below is ignored by the responder.
            quill::report_current_exception();
            call->responder->respond(InvokeReply::error_message("command " + key + " failed"));
        }
    });
}

// Sends a name that parses as a plugin key to the blocking pool, and offers others to the
// application's handler on the calling thread. The name and the responder are copied first,
// because the catch block needs them after the call may have been moved away.
void run_call(App::Impl& app, Invoke invoke, CallGate::Pass pass) {
    const std::string name = invoke.command;
    ResponderPtr responder = invoke.responder;
    try {
        if (ipc::parse_plugin_key(name)) {
            run_plugin_call(app, std::move(invoke), std::move(pass));
            return;
        }
        // The handler returns whether it took the call; false falls through to the not-found
        // answer. This function's pass ends on return, but the responder holds its own copy, so a
        // command that answers later still keeps the application.
        if (app.parts.handler && app.parts.handler(invoke, app)) return;
        responder->respond(InvokeReply::error_message("Command " + name + " not found"));
    } catch (...) {
        quill::report_current_exception();
        responder->respond(InvokeReply::error_message("command " + name + " failed"));
    }
}

// One piece of a large raw reply, for the view that made the call.
void serve_piece(GtkWindowImpl& window, WebKitURISchemeRequest* request, std::string_view ask_text) {
    auto ask = ipc::parse_piece_ask(ask_text);
    // A malformed ask and a piece that is not there end alike, in the error reply below.
    auto piece = ask ? window.parked_replies().take(*ask) : std::nullopt;
    if (!piece) {
        finish_request(request, ipc::reply_for(InvokeReply::error_message("the reply's piece " + std::string(ask_text) +
                                                                          " is not available"),
                                               k_page_origin, {}));
        return;
    }
    // Built from an empty raw reply, so a piece carries the same status and headers as a raw
    // answer sent whole.
    ipc::HttpReply http = ipc::reply_for(InvokeReply::ok_bytes({}), k_page_origin, {});
    // The GBytes below points into the parked body without copying it. This heap-held shared_ptr
    // keeps that body alive until the last reference to the GBytes goes, when the free function
    // deletes it.
    auto* keep = new std::shared_ptr<const quill::Bytes>(std::move(piece->body));
    g_autoptr(GBytes) bytes = g_bytes_new_with_free_func(
        (*keep)->data() + piece->offset, piece->size,
        [](gpointer p) { delete static_cast<std::shared_ptr<const quill::Bytes>*>(p); }, keep);
    finish_request(request, http.status, OrderedHeaders(http.headers.begin(), http.headers.end()), bytes);
}

// A body in pieces: opened with its size (the reply is its id), or one
// of its pieces.
void serve_body(GtkWindowImpl& window, WebKitURISchemeRequest* request, const Headers& headers) {
    auto reply = [&](InvokeReply r) { finish_request(request, ipc::reply_for(std::move(r), k_page_origin, {})); };
    // The piece header decides between the two uses. A piece is handed over together with its
    // request, so no reply is sent from here unless its text cannot be parsed.
    if (headers.contains(ipc::k_body_piece_header)) {
        const std::string text = header_value(headers, ipc::k_body_piece_header);
        if (auto ask = ipc::parse_piece_ask(text)) window.arriving_bodies().piece(request, *ask);
        else reply(InvokeReply::error_message("the body's piece " + text + " is not one"));
        return;
    }
    auto size = ipc::parse_decimal(header_value(headers, ipc::k_body_size_header));
    if (!size) {
        reply(InvokeReply::error_message("a body in pieces needs its size"));
        return;
    }
    auto id = window.arriving_bodies().open(*size);
    // The id goes back as bare JSON: id 7 is answered with 7. The page names it again in the
    // header of the call that uses the body.
    reply(id ? InvokeReply::ok_json(std::to_string(*id)) : InvokeReply::error_message(id.error()));
}

// Hands the call on with its payload.
void dispatch_call(App::Impl& app, CallGate::Pass pass, WebKitURISchemeRequest* request,
                   const std::shared_ptr<GtkWindowImpl>& window, std::string command, Headers headers,
                   std::string label, std::function<quill::Result<quill::IpcPayload>()> payload) {
    auto weak = std::weak_ptr<GtkWindowImpl>(window);
    // Messages reach the page through the window that made the call. If that window is gone, the
    // callback for a taken message is still run and false is returned; otherwise both are left to
    // deliver().
    auto channels = std::make_shared<ipc::CallChannels>(
        [weak](std::uint32_t id, std::uint64_t seq, std::string json, std::function<void()> taken) {
            if (auto w = weak.lock()) return w->deliver(ipc::channel_script(id, seq, json), {}, std::move(taken));
            if (taken) taken();
            return false;
        });
    // Made before the payload is read, so a failed read can be answered through it. It gets copies
    // of the command and the pass, since both originals are moved on below.
    auto responder = std::make_shared<IpcResponder>(app, request, weak, channels, command, pass);
    // A GLib callback: nothing may leave it by exception, whatever the page sent.
    Invoke invoke;
    try {
        // Called exactly once: the callers' functions move the body out, so a second call would
        // find it empty.
        auto read = payload();
        if (!read) {
            responder->respond(InvokeReply::error_message(read.error()));
            return;
        }
        invoke.command = std::move(command);
        invoke.payload = std::move(*read);
        invoke.headers = std::move(headers);
        invoke.webview_label = std::move(label);
        // Opens channels on the same object whose counts the responder attaches to the answer, so
        // messages sent through them are included.
        invoke.channel = [channels](std::uint32_t id) { return channels->open(id); };
        invoke.responder = responder;
    } catch (...) {
        quill::report_current_exception();
        responder->respond(InvokeReply::error_message("the call's payload cannot be read"));
        return;
    }
    run_call(app, std::move(invoke), std::move(pass));
}

}  // namespace

void handle_page_request(App::Impl& app, WebKitURISchemeRequest* request) {
    const char* path = webkit_uri_scheme_request_get_path(request);
    const auto& security = app.context.config.security;
    auto reply = serve_asset(*app.context.assets, security, path ? path : "/", random_nonce);
    // A missing asset falls back to the application's own 404 page. Only when that is missing too
    // does the load fail with an error in place of a response.
    if (!reply) {
        reply = serve_asset(*app.context.assets, security, "/404.html", random_nonce);
        if (!reply) {
            g_autoptr(GError) error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "asset not found");
            webkit_uri_scheme_request_finish_error(request, error);
            return;
        }
        // The fallback page was itself found, so its status has to be replaced.
        reply->status = 404;
    }
    ipc::HttpReply http;
    http.status = reply->status;
    http.headers["content-type"] = reply->content_type;
    if (reply->csp) http.headers["content-security-policy"] = *reply->csp;
    http.body = std::move(reply->body);
    finish_request(request, std::move(http));
}

// Checks run from the request outward: method, origin and key, then the address, the closing gate,
// and the window, before any body is read or command run. Each refusal finishes the request and
// returns. Keep the window check ahead of the piece and body paths, which work on that window's
// stores.
void handle_ipc_request(App::Impl& app, WebKitURISchemeRequest* request) {
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    Headers headers = request_headers(request);
    const auto verdict = ipc::check_request(method ? method : "GET", headers, k_page_origin, app.invoke_key);
    switch (verdict) {
        case ipc::Verdict::preflight:
            finish_request(request,
                           ipc::preflight_reply(k_page_origin, header_value(headers, "access-control-request-headers")));
            return;
        case ipc::Verdict::wrong_method:
            finish_request(request, ipc::refusal("IPC calls use POST", k_page_origin));
            return;
        case ipc::Verdict::wrong_origin:
            quill::log::warn(k_log, "[shell] refused an IPC call from origin '{}'", header_value(headers, "origin"));
            finish_request(request, ipc::refusal("IPC calls are open to the application's pages only", k_page_origin));
            return;
        case ipc::Verdict::wrong_key:
            quill::log::warn(k_log, "[shell] refused an IPC call without the invoke key");
            finish_request(request, ipc::refusal("IPC calls need the page's invoke key", k_page_origin));
            return;
        case ipc::Verdict::call:
            break;
    }
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    if (!uri || !std::string_view(uri).starts_with("ipc://localhost/")) {
        finish_request(request, ipc::refusal("IPC calls go to ipc://localhost/", k_page_origin));
        return;
    }
    // Taken before anything of the application is used; the body's read,
    // the command and its answer hold it.
    CallGate::Pass pass = app.calls->enter();
    if (!pass) {
        finish_request(request, ipc::reply_for(closing_reply(), k_page_origin, {}));
        return;
    }
    const char* path = webkit_uri_scheme_request_get_path(request);
    // May be empty at this point without being an error: the piece and body paths are served
    // first, and the test for a command comes after them.
    auto command = ipc::command_from_path(path ? path : "");
    // The key is the shell's; commands never see it.
    headers.erase(std::string(ipc::k_key_header));
    std::string label = label_of(request);
    auto window = app.find_window(label);
    WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
    // The label only finds a window; comparing the views proves that the request came from that
    // window's own page.
    if (!window || window->view() != view) {
        finish_request(request, ipc::refusal("IPC calls are open to the application's windows only", k_page_origin));
        return;
    }
    if (path && std::string_view(path) == ipc::k_piece_path) {
        serve_piece(*window, request, header_value(headers, ipc::k_piece_header));
        return;
    }
    if (path && std::string_view(path) == ipc::k_body_path) {
        serve_body(*window, request, headers);
        return;
    }
    if (!command) {
        finish_request(request, ipc::reply_for(InvokeReply::error_message("Command  not found"), k_page_origin, {}));
        return;
    }
    // Copied out because the headers are moved into the call before the content type is used.
    const std::string content_type = header_value(headers, "content-type");
    if (headers.contains(ipc::k_body_header)) {
        // The body comes in pieces: the call reads them as they come.
        const std::string id_text = header_value(headers, ipc::k_body_header);
        headers.erase(std::string(ipc::k_body_header));
        // Run at once, so the body is claimed now. A failure is carried in the result and answered
        // by dispatch_call() like any unreadable payload.
        auto body = [&]() -> quill::Result<quill::IpcPayload> {
            // Parameters are cut off first: "application/octet-stream; x=1" is compared as
            // "application/octet-stream". Without a semicolon the whole value is compared.
            if (content_type.substr(0, content_type.find(';')) != "application/octet-stream")
                return quill::fail("a body in pieces is raw bytes");
            auto id = ipc::parse_decimal(id_text);
            if (!id) return quill::fail("the call's body " + id_text + " is not open");
            auto queue = window->arriving_bodies().claim(*id);
            if (!queue) return quill::fail(std::move(queue.error()));
            return quill::IpcPayload{std::move(*queue)};
        }();
        dispatch_call(app, std::move(pass), request, window, std::move(*command), std::move(headers),
                      std::move(label), [&body] { return std::move(body); });
        return;
    }
    // The callback may run after this function has returned, so it owns its values and holds a
    // reference on the request. The application is captured by reference, and the pass moved in
    // beside it keeps that valid.
    read_request_body(request, [&app, pass = std::move(pass), ref = std::shared_ptr<WebKitURISchemeRequest>(retain(request)),
                                headers = std::move(headers), content_type, command = std::move(*command),
                                label = std::move(label), window](quill::Bytes body) mutable {
        dispatch_call(app, std::move(pass), ref.get(), window, std::move(command), std::move(headers),
                      std::move(label), [&] { return ipc::payload_from_body(content_type, std::move(body)); });
    });
}

// The handler is captured by reference for the body's callback, so it must stay in place until the
// body has been read.
void handle_custom_request(App::Impl& app, const SchemeHandler& handler, WebKitURISchemeRequest* request) {
    CallGate::Pass pass = app.calls->enter();
    if (!pass) {
        const std::string_view closing = k_closing_message;
        finish_request(request, 503, {{"content-type", "text/plain"}}, quill::Bytes(closing.begin(), closing.end()));
        return;
    }
    SchemeRequest r;
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    r.method = method ? method : "GET";
    if (const char* uri = webkit_uri_scheme_request_get_uri(request)) r.uri = uri;
    if (const char* path = webkit_uri_scheme_request_get_path(request)) r.path = path;
    r.headers = request_headers(request);
    r.webview_label = label_of(request);
    // Created before the body is read: if the callback is dropped unrun, or the handler throws
    // without answering, the responder's destructor sends the 500.
    auto responder = std::make_shared<CustomResponder>(app, request, std::move(pass));
    auto shared = std::make_shared<SchemeRequest>(std::move(r));
    read_request_body(request, [&app, &handler, shared, responder](quill::Bytes body) mutable {
        shared->body = std::move(body);
        try {
            handler(app, std::move(*shared), std::move(responder));
        } catch (...) {
            quill::report_current_exception();
        }
    });
}

}  // namespace shell::gtk
