/*
 * Serves the local HTTP bridge between plugins and the page. start_plugin_bridge gives the server
 * frame its routes, admission check and sweep. A plugin first posts hello to /v1/rpc and gets a
 * session id, which its later calls and its polls of /v1/events must send back. Calls are
 * forwarded to the page and answered through the exchange once answer_bridge_request brings the
 * reply; polls wait on the session's notifier. Handlers share PluginBridgeState and lock its
 * session map for each look, so a session may vanish between two looks.
 */
#include "plugin_bridge/bridge_server.hpp"

#include <nlohmann/json.hpp>

#include <charconv>
#include <memory>

#include "core/time.hpp"
#include "core/utf8.hpp"
#include "local_server/access.hpp"
#include "local_server/frame.hpp"
#include "local_server/http_server.hpp"
#include "local_server/json_scan.hpp"
#include "local_server/text.hpp"
#include "local_server/uuid.hpp"
#include "plugin_bridge/chunks.hpp"

namespace quill::plugin_bridge {
namespace ls = local_server;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view k_log_target = "quill_mark_lib::plugins";
constexpr std::string_view k_unsupported =
    "chunked uploads are not enabled in this Quillmark; send the file in one asset.put";

ls::Response error_response(unsigned status, std::string_view code, std::string_view message) {
    // Chunk refusals bring their own status, so one that does not fit in three digits is replaced
    // by 400.
    if (status < 100 || status > 999) status = 400;
    return ls::json_response(status, bridge_error_body(code, message));
}

ls::Response no_hello() { return error_response(400, "no_session", "say hello first"); }
ls::Response unknown_session() { return error_response(404, "no_session", "unknown session; say hello again"); }

// A missing, empty or not plainly printable header reads as no session at all, so the caller is
// told to say hello (400) and not that its session is unknown (404).
std::optional<std::string> session_header(const ls::Request& request) {
    const std::string* v = request.header("x-quillmark-session");
    if (!v || v->empty() || !ls::is_visible_ascii(*v)) return std::nullopt;
    return *v;
}

// None means the caller is admitted. Token and port are read at the time of the check, so a
// request is measured against the current run. A 403 keeps its own message for web pages; any
// other refusal becomes a 401 that asks for pairing.
std::optional<ls::Response> check_bridge_caller(const shell::AppHandle& app, PluginBridgeState& state,
                                                const ls::Request& request) {
    const auto refusal = ls::check_caller(request, state.frame.read_token(), state.frame.read_port(),
                                          app.page_origin(), ls::TokenForm::trimmed);
    if (!refusal) return std::nullopt;
    if (*refusal == 403) return error_response(403, "unauthorized", "web pages cannot use the plugin bridge");
    return error_response(401, "unauthorized", "pair with the code shown in Quillmark");
}

// The server's admission checked the caller from the head of the request.
// Meanwhile the run may have ended (its token is gone) or a newer one begun
// (with another token): the refusal the check would give now.
std::optional<ls::Response> run_ended(PluginBridgeState& state, std::uint64_t run) {
    if (state.frame.read_generation() == run) return std::nullopt;
    return error_response(401, "unauthorized", "pair with the code shown in Quillmark");
}

bool chunks_enabled(PluginBridgeState& state) { return *state.chunks.lock_or_panic(PluginBridgeState::chunks_lock); }

// Returns before the answer exists. The callback holds its own share of the exchange, which keeps
// it alive until then, but app and state are held by reference and must outlive every waiting
// request.
void forward_rpc(shell::AppHandle& app, PluginBridgeState& state, std::string body, std::string session,
                 bool hello, ls::ExchangePtr ex) {
    // The outcome goes straight to the connection's thread, which writes the answer.
    ls::PageRequest page{"plugins://request", std::move(body), session, state.timings.reply_wait,
                         [ex](std::function<void()> task) { ex->post(std::move(task)); }};
    ls::forward_to_page(app.events(), state.frame.pending, state.frame.pending_lock, std::move(page),
                        [&app, &state, ex, session, hello](ls::Forwarded f) {
                            ls::Response r;
                            switch (f.outcome) {
                                case ls::ForwardOutcome::answered: r = ls::json_response(200, std::move(f.text)); break;
                                // Returns at once, so this answer carries no session header and no
                                // session update follows. The other outcomes go on to the common
                                // end below.
                                case ls::ForwardOutcome::not_delivered:
                                    return ex->respond(error_response(503, "internal", "Quillmark is not ready"));
                                case ls::ForwardOutcome::dropped:
                                    r = error_response(503, "internal", "Quillmark reloaded");
                                    break;
                                case ls::ForwardOutcome::timed_out:
                                    r = error_response(504, "internal", "Quillmark did not answer in time");
                                    break;
                            }
                            // This header is how the plugin learns its new id. It is sent with the
                            // dropped and timed-out answers too, because the session is already in
                            // the map by then.
                            if (hello) r.headers.emplace_back("x-quillmark-session", session);
                            ex->respond(std::move(r));
                            // A hello has announced its session before forwarding, so only the
                            // other calls announce theirs here.
                            if (!hello) emit_plugin_sessions(app, state);
                        });
}

// The checks run from cheap to costly: the run, the encoding, the type, then the session. Only
// hello gets by without a session header; any other type, even an empty one, needs a known session
// and is forwarded unless it belongs to a chunked upload.
void handle_bridge_rpc(shell::AppHandle& app, PluginBridgeState& state, std::uint64_t run, ls::Request request,
                       ls::ExchangePtr ex) {
    if (auto refusal = run_ended(state, run)) return ex->respond(std::move(*refusal));
    if (!quill::is_valid_utf8(request.body)) return ex->respond(error_response(400, "bad_request", "body is not UTF-8"));

    const std::string type = read_request_type(request.body);
    if (type == "hello") {
        HelloLabels labels = read_hello_labels(ls::parse_json_object(request.body).value_or(json::Json::object()));
        const std::string id = local_server::new_uuid_v4();
        {
            // The block ends the lock before the sessions are announced and the request is
            // forwarded, so neither happens with the map held. The session exists before the page
            // sees the hello.
            auto sessions = state.sessions.lock_or_panic(PluginBridgeState::sessions_lock);
            PluginSession s;
            s.plugin = std::move(labels.plugin);
            s.document = std::move(labels.document);
            s.connected_at = now_ms();
            s.last_seen = Clock::now();
            sessions->insert_or_assign(id, std::move(s));
        }
        emit_plugin_sessions(app, state);
        return forward_rpc(app, state, std::move(request.body), id, true, std::move(ex));
    }

    const auto id = session_header(request);
    if (!id) return ex->respond(no_hello());
    {
        // Refreshes the session's last use and counts the call, even if the call is refused
        // further down. The iterator is worthless once the lock is gone, so only the id is carried
        // on.
        auto sessions = state.sessions.lock_or_panic(PluginBridgeState::sessions_lock);
        auto it = sessions->find(*id);
        if (it == sessions->end()) return ex->respond(unknown_session());
        it->second.last_seen = Clock::now();
        ++it->second.calls;
    }

    if (is_chunked_upload_type(type)) {
        if (!chunks_enabled(state)) return ex->respond(error_response(400, "unsupported", k_unsupported));
        json::Json doc = ls::parse_json_object(request.body).value_or(json::Json::object());
        std::string().swap(request.body);  // a chunk's text now lives in `doc` only
        UploadOutcome outcome;
        {
            auto sessions = state.sessions.lock_or_panic(PluginBridgeState::sessions_lock);
            // Looked up again because the lock was released in between, and stopping the bridge
            // may have cleared the map.
            auto it = sessions->find(*id);
            if (it == sessions->end()) return ex->respond(unknown_session());
            outcome = handle_chunked_upload(it->second.uploads, type, doc, Clock::now(), state.timings.idle_limit);
        }
        // An upload step ends in one of three ways: a refusal, a reply made here without the page,
        // or a request to forward.
        if (auto* refusal = std::get_if<UploadRefusal>(&outcome))
            return ex->respond(error_response(refusal->status, refusal->code, refusal->message));
        if (auto* direct = std::get_if<UploadReply>(&outcome))
            return ex->respond(ls::json_response(200, std::move(direct->json)));
        // The body was emptied above, so the request from the upload outcome must take its place
        // before forwarding.
        request.body = std::move(std::get<UploadForward>(outcome).request);
    }
    forward_rpc(app, state, std::move(request.body), *id, false, std::move(ex));
}

// One look at the session's queue; waits on its notifier when there is
// nothing to take and time is left.
void poll_events(shell::AppHandle& app, PluginBridgeState& state, std::string id, Clock::time_point deadline,
                 ls::ExchangePtr ex, bool first_look) {
    // A shared copy, so the notifier stays alive for the wait even if the session is removed
    // meanwhile.
    std::shared_ptr<Notifier> notifier;
    {
        auto sessions = state.sessions.lock_or_panic(PluginBridgeState::sessions_lock);
        auto it = sessions->find(id);
        if (it == sessions->end()) return ex->respond(unknown_session());
        PluginSession& s = it->second;
        const auto now = Clock::now();
        s.last_seen = now;
        // At the deadline an empty queue is answered as well, with "events":[], so a quiet poll
        // ends as a normal 200. The queue entries are joined as they are and must already be JSON
        // texts.
        if (!s.queue.empty() || now >= deadline) {
            std::string body = R"({"ok":true,"events":[)";
            for (std::size_t i = 0; i < s.queue.size(); ++i) {
                if (i) body += ',';
                body += s.queue[i];
            }
            body += "]}";
            // Cleared under the same lock that covered the reading, so an event queued in between
            // cannot be lost. Each event is handed out once, before it is known whether the answer
            // arrived.
            s.queue.clear();
            return ex->respond(ls::json_response(200, std::move(body)));
        }
        notifier = s.notifier;
    }
    if (first_look) emit_plugin_sessions(app, state);  // the session is live again
    // The flag is ignored because the next look decides by itself: events to send, deadline
    // reached, session gone, or nothing yet, in which case it waits again. The deadline is passed
    // on unchanged, so repeated wakes do not lengthen the poll.
    notifier->wait_until(deadline, [&app, &state, id = std::move(id), deadline, ex](bool) mutable {
        poll_events(app, state, std::move(id), deadline, std::move(ex), false);
    });
}

void handle_bridge_events(shell::AppHandle& app, PluginBridgeState& state, std::uint64_t run, ls::Request request,
                          ls::ExchangePtr ex) {
    if (auto refusal = run_ended(state, run)) return ex->respond(std::move(*refusal));
    auto id = session_header(request);
    if (!id) return ex->respond(no_hello());
    // Fixed once as a point in time, so the wait counts from the arrival in this handler and not
    // from the latest look.
    const auto deadline = Clock::now() + parse_wait_param(request.query);
    poll_events(app, state, std::move(*id), deadline, std::move(ex), true);
}

// With wake set, waiting polls are notified before their sessions go. A woken poll needs this same
// lock for its next look, so it finds the map cleared and answers with the unknown-session error
// instead of waiting for its deadline.
void clear_sessions(PluginBridgeState& state, bool wake) {
    auto sessions = state.sessions.lock_or_panic(PluginBridgeState::sessions_lock);
    if (wake)
        for (auto& [id, s] : *sessions) s.notifier->notify_one();
    sessions->clear();
}

}  // namespace

// Building the object with the library gets quotes and control characters escaped. dump() throws
// on text that is not UTF-8, so code and message must be valid UTF-8.
std::string bridge_error_body(std::string_view code, std::string_view message) {
    nlohmann::json body{{"ok", false}, {"error", {{"code", std::string(code)}, {"message", std::string(message)}}}};
    return body.dump();
}

// The first "wait=" item decides, in milliseconds: "wait=5000" gives 5 seconds and "wait=45000" is
// cut to 30. An empty value, trailing text as in "5s", or a number too large for 64 bits gives the
// default of 20 seconds, not the cap.
std::chrono::milliseconds parse_wait_param(std::string_view query) {
    constexpr std::uint64_t k_default = 20'000, k_cap = 30'000;
    while (!query.empty()) {
        const auto amp = query.find('&');
        const std::string_view item = query.substr(0, amp);
        if (item.starts_with("wait=")) {
            const std::string_view rest = item.substr(5);
            std::uint64_t ms = 0;
            const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), ms);
            if (rest.empty() || ec != std::errc() || end != rest.data() + rest.size())
                return std::chrono::milliseconds(k_default);
            return std::chrono::milliseconds(std::min(ms, k_cap));
        }
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    return std::chrono::milliseconds(k_default);
}

// Scans the text without building a document, so a large body is not copied just to learn its
// type. Decoding resolves escapes before the comparison with "hello". Text that is not an object,
// or has no type that decodes, gives an empty string.
std::string read_request_type(std::string_view text) {
    const auto scan = ls::scan_json(text);
    if (!scan || !scan->is_object) return {};
    const auto raw = scan->member("type");
    if (!raw) return {};
    return ls::decode_json_string(*raw).value_or(std::string());
}

void answer_bridge_request(PluginBridgeState& state, std::string_view id, std::string body) {
    // An oversized reply is replaced, not dropped, so the waiting plugin hears at once what went
    // wrong. It still goes out with status 200, as any answered request does; the error is in the
    // body.
    if (body.size() > ls::k_body_limit)
        body = bridge_error_body("too_large", "the reply is too large; ask for the file in ranges");
    ls::answer_pending(state.frame.pending, state.frame.pending_lock, id, std::move(body));
}

// Each handler keeps the number of the run it was made for and compares it through run_ended,
// which turns away requests admitted under an earlier run. app and state are captured by reference
// and must outlive the server.
std::vector<ls::Route> bridge_routes(shell::AppHandle& app, PluginBridgeState& state, std::uint64_t run) {
    auto bind = [&app, &state, run](auto fn) {
        return [&app, &state, run, fn](ls::Request r, ls::ExchangePtr ex) {
            fn(app, state, run, std::move(r), std::move(ex));
        };
    };
    return {ls::Route{"/v1/rpc", {{"POST", bind(handle_bridge_rpc)}}},
            ls::Route{"/v1/events", {{"GET", bind(handle_bridge_events)}}}};
}

// Everything specific to plugins is handed over as callbacks, and start_frame decides when to call
// them. Old sessions are cleared without waking their polls, unlike on stop.
Result<PluginBridgeInfo> start_plugin_bridge(shell::AppHandle& app) {
    PluginBridgeState& state = app.state<PluginBridgeState>();
    ls::StartSteps steps;
    steps.clear_sessions = [&state] { clear_sessions(state, false); };
    steps.sweep_period = state.timings.sweep_period;
    steps.sweep = [&app, &state] { sweep_plugin_bridge(app, state); };
    steps.routes = [&app, &state](std::uint64_t run) { return bridge_routes(app, state, run); };
    steps.admit = [&app, &state](const ls::Request& head) { return check_bridge_caller(app, state, head); };
    steps.limits = state.limits;
    steps.log_target = std::string(k_log_target);
    steps.log_prefix = "[plugins]";
    steps.emit_sessions = [&app, &state] { emit_plugin_sessions(app, state); };
    auto run = ls::start_frame(state.frame, steps);
    if (!run) return fail(std::move(run.error()));
    PluginBridgeInfo info{run->port, run->token, std::nullopt, true};
    // A pairing code needs both port and token, so it stays empty when either is absent.
    if (run->port && run->token) info.pairing = format_pairing_code(*run->port, *run->token);
    return info;
}

void stop_plugin_bridge(shell::AppHandle& app) {
    PluginBridgeState& state = app.state<PluginBridgeState>();
    ls::StopSteps steps;
    // Wakes the waiting polls, which would otherwise hold their connections for up to 30 seconds.
    steps.clear_sessions = [&state] { clear_sessions(state, true); };
    steps.emit_sessions = [&app, &state] { emit_plugin_sessions(app, state); };
    ls::stop_frame(state.frame, steps);
}

}  // namespace quill::plugin_bridge
