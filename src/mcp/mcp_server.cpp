/*
 * Serves MCP over local HTTP by passing client messages to the page and sending its answers back.
 * POST carries a message, GET opens a session's event stream and DELETE ends a session; all three
 * work on the session map in McpState, under its lock. Starting and stopping only fill in steps
 * that the shared server frame runs. Handlers are bound to the run that routed them and refuse
 * with 401 once the generation has moved on.
 */
#include "mcp/mcp_server.hpp"

#include <chrono>
#include <memory>

#include "core/runtime.hpp"
#include "core/time.hpp"
#include "core/utf8.hpp"
#include "local_server/access.hpp"
#include "local_server/frame.hpp"
#include "local_server/http_server.hpp"
#include "local_server/text.hpp"
#include "local_server/uuid.hpp"
#include "mcp/mcp_discovery.hpp"
#include "mcp_sessions.hpp"

namespace quill::mcp {
namespace ls = local_server;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view k_log_target = "quill_mark_lib::mcp";

// The `mcp-session-id` header when it is visible ASCII and not empty.
std::optional<std::string> session_header(const ls::Request& request) {
    // A header that fails a test counts as absent: POST then forwards the message without a
    // session, while GET and DELETE answer 400.
    const std::string* v = request.header("mcp-session-id");
    if (!v || v->empty() || !ls::is_visible_ascii(*v)) return std::nullopt;
    return *v;
}

// The server's admission checked the caller from the head of the request.
// Meanwhile the run may have ended (its token is gone) or a newer one begun
// (with another token): either way the caller's token no longer counts.
bool run_ended(McpState& state, std::uint64_t run) { return state.frame.read_generation() != run; }

// Opens a session for an initialize, or refreshes the one named in the header (404 when unknown),
// then hands the body to the page. The reply is sent later, from the callback given to
// forward_to_page.
void handle_mcp_post(shell::AppHandle& app, McpState& state, std::uint64_t run, ls::Request request,
                     ls::ExchangePtr ex) {
    if (run_ended(state, run)) return ex->respond(ls::empty_response(401));
    if (!quill::is_valid_utf8(request.body)) return ex->respond(ls::empty_response(400));

    std::optional<std::string> named = session_header(request);
    std::optional<std::string> session;  // as forwarded to the page
    std::optional<std::string> opened;   // a session opened by this initialize
    // An initialize gets a new id even when the request names a session; the named one is neither
    // refreshed nor removed.
    if (auto init = read_initialize_client(request.body)) {
        const std::string id = local_server::new_uuid_v4();
        {
            auto sessions = state.sessions.lock_or_panic(McpState::sessions_lock);
            // Two clocks: wall time is the connection time shown to the page, steady time measures
            // idleness and does not jump when the system clock is set.
            sessions->insert_or_assign(id, McpSession{std::move(init->client), std::move(init->version), now_ms(),
                                                      Clock::now(), 0, 0});
        }
        // Called after the lock is released, because the broadcast takes the same lock to read the
        // list.
        mcp_sessions_changed(app, state);
        session = opened = id;
    } else if (named) {
        {
            auto sessions = state.sessions.lock_or_panic(McpState::sessions_lock);
            auto it = sessions->find(*named);
            if (it == sessions->end()) return ex->respond(ls::empty_response(404));
            it->second.last_seen = Clock::now();
            // Counts messages, not calls: a batch with three tool calls adds 1.
            if (mentions_tool_call(request.body)) ++it->second.calls;
        }
        session = std::move(named);
    }

    // The outcome goes straight to the connection's thread, which writes the answer.
    const bool announce = session && !opened;  // a named session was seen again
    // `session` and the body are moved away here, so anything that depends on them has to be
    // worked out before this line.
    ls::PageRequest page{"mcp://request", std::move(request.body), std::move(session), state.timings.reply_wait,
                         [ex](std::function<void()> task) { ex->post(std::move(task)); }};
    // The callback holds its own copy of `ex`, which keeps the exchange alive until the outcome
    // arrives. `app` and `state` are held by reference and must outlive every parked request.
    ls::forward_to_page(app.events(), state.frame.pending, state.frame.pending_lock, std::move(page),
                        [&app, &state, ex, opened = std::move(opened), announce](ls::Forwarded f) {
                            ls::Response r;
                            switch (f.outcome) {
                                // An empty answer becomes 202 without a body, while a text such as
                                // {} is sent as 200 with JSON.
                                case ls::ForwardOutcome::answered:
                                    r = f.text.empty() ? ls::empty_response(202)
                                                       : ls::json_response(200, std::move(f.text));
                                    break;
                                // Returns directly, so this 503 carries no session id and
                                // announces nothing, unlike the one for `dropped`, which passes
                                // through the common end below.
                                case ls::ForwardOutcome::not_delivered:
                                    return ex->respond(ls::empty_response(503));
                                case ls::ForwardOutcome::dropped: r = ls::empty_response(503); break;
                                case ls::ForwardOutcome::timed_out: r = ls::empty_response(504); break;
                            }
                            // This header is how the client learns its new id, so it is added to
                            // the 503 of `dropped` and the 504 as well.
                            if (opened) r.headers.emplace_back("mcp-session-id", *opened);
                            ex->respond(std::move(r));
                            if (announce) mcp_sessions_changed(app, state);
                        });
}

// Sends the keep-alive comment every period until the stream ends or the
// server's generation moves on.
void keep_stream_alive(McpState& state, std::shared_ptr<ls::EventStream> stream, std::uint64_t generation) {
    // A one-shot timer that arms itself again after a successful write, so ticks of one stream do
    // not overlap and the chain ends by returning. The captured `stream` keeps the object alive
    // between ticks.
    Runtime::global().run_after(state.timings.keepalive, [&state, stream, generation] {
        if (state.frame.read_generation() != generation) return stream->close();
        // In the event-stream format a line starting with a colon is a comment, which clients
        // ignore; the write also shows whether the stream is still open.
        if (!stream->write(":\n\n")) return;  // ended
        keep_stream_alive(state, stream, generation);
    });
}

// Opens an event stream for an existing session. `streams` goes up here and down again in
// close_mcp_stream; while it is above 0 the idle sweep leaves the session alone.
void handle_mcp_stream(shell::AppHandle& app, McpState& state, std::uint64_t run, ls::Request request,
                       ls::ExchangePtr ex) {
    if (run_ended(state, run)) return ex->respond(ls::empty_response(401));
    const std::string* accept = request.header("accept");
    if (!accept || !ls::is_visible_ascii(*accept) || accept->find("text/event-stream") == std::string::npos)
        return ex->respond(ls::empty_response(405));
    const auto id = session_header(request);
    if (!id) return ex->respond(ls::empty_response(400));
    {
        auto sessions = state.sessions.lock_or_panic(McpState::sessions_lock);
        auto it = sessions->find(*id);
        if (it == sessions->end()) return ex->respond(ls::empty_response(404));
        // Raised before the stream is opened, so a sweep running in between cannot remove the
        // session.
        ++it->second.streams;
        it->second.last_seen = Clock::now();
    }
    mcp_sessions_changed(app, state);
    auto stream = ex->open_stream(ls::Response{
        200, {{"content-type", "text/event-stream"}, {"cache-control", "no-cache"}}, {}});
    // Set before the check below, so the callback is in place if that check closes the stream. It
    // copies the id because `request` does not live that long.
    stream->on_end([&app, &state, id = *id] { close_mcp_stream(app, state, id); });
    // The stream belongs to the run that routed it, so a stop at any point
    // after the check above ends it here or at its first keep-alive (the
    // generation read now could already be the stop's, and the stream
    // would then outlive the stop).
    if (run_ended(state, run)) return stream->close();
    keep_stream_alive(state, stream, run);
}

// Removes the session even while it has a stream open: when that stream ends, close_mcp_stream
// finds no entry and does nothing. Repeating the DELETE gives 404 and no announcement.
void handle_mcp_delete(shell::AppHandle& app, McpState& state, std::uint64_t run, ls::Request request,
                       ls::ExchangePtr ex) {
    if (run_ended(state, run)) return ex->respond(ls::empty_response(401));
    const auto id = session_header(request);
    if (!id) return ex->respond(ls::empty_response(400));
    bool removed = false;
    {
        auto sessions = state.sessions.lock_or_panic(McpState::sessions_lock);
        removed = sessions->erase(*id) > 0;
    }
    if (!removed) return ex->respond(ls::empty_response(404));
    mcp_sessions_changed(app, state);
    ex->respond(ls::empty_response(200));
}

void clear_sessions(McpState& state) { state.sessions.lock_or_panic(McpState::sessions_lock)->clear(); }

}  // namespace

// Empty when the caller may pass, otherwise the status to refuse with. Token and port are read
// afresh on each call, so after a restart the caller is measured against the new run's values.
std::optional<unsigned> check_mcp_caller(const shell::AppHandle& app, McpState& state,
                                         const ls::Request& request) {
    return ls::check_caller(request, state.frame.read_token(), state.frame.read_port(), app.page_origin(),
                            ls::TokenForm::exact);
}

std::vector<ls::Route> mcp_routes(shell::AppHandle& app, McpState& state, std::uint64_t run) {
    // Stores `run` by value in the handler, which is what lets run_ended tell a request of an
    // earlier run from a current one.
    auto bind = [&app, &state, run](auto fn) {
        return [&app, &state, run, fn](ls::Request r, ls::ExchangePtr ex) {
            fn(app, state, run, std::move(r), std::move(ex));
        };
    };
    return {ls::Route{"/",
                      {{"POST", bind(handle_mcp_post)},
                       {"GET", bind(handle_mcp_stream)},
                       {"DELETE", bind(handle_mcp_delete)}}}};
}

McpServerInfo read_mcp_info(McpState& state) {
    const auto run = ls::read_run_info(state.frame);
    return McpServerInfo{run.port, run.token, true};
}

// Only assembles the steps; start_frame decides when they run. They capture `app` and `state` by
// reference, so both must outlive the server.
Result<McpServerInfo> start_mcp_server(shell::AppHandle& app) {
    McpState& state = app.state<McpState>();
    ls::StartSteps steps;
    steps.clear_sessions = [&state] { clear_sessions(state); };
    // Needs the port and token as arguments, so the discovery file cannot be written before they
    // exist.
    steps.after_store = [&app](std::uint16_t port, const std::string& token) { write_mcp_discovery(app, port, token); };
    steps.sweep_period = state.timings.sweep_period;
    steps.sweep = [&app, &state] { sweep_mcp_sessions(app, state); };
    steps.routes = [&app, &state](std::uint64_t run) { return mcp_routes(app, state, run); };
    // An empty result admits the request; a refusal becomes a response with no body.
    steps.admit = [&app, &state](const ls::Request& head) -> std::optional<ls::Response> {
        if (auto refusal = check_mcp_caller(app, state, head)) return ls::empty_response(*refusal);
        return std::nullopt;
    };
    steps.limits = state.limits;
    steps.log_target = std::string(k_log_target);
    steps.log_prefix = "[mcp]";
    steps.emit_sessions = [&app, &state] { emit_mcp_sessions(app, state); };
    auto run = ls::start_frame(state.frame, steps);
    if (!run) return fail(std::move(run.error()));
    return McpServerInfo{run->port, run->token, true};
}

void stop_mcp_server(shell::AppHandle& app) {
    McpState& state = app.state<McpState>();
    ls::StopSteps steps;
    steps.clear_sessions = [&state] { clear_sessions(state); };
    // Removes the file so that clients do not go on finding a port and token that no longer count.
    steps.after_signal = [&app] { remove_mcp_discovery(app); };
    steps.emit_sessions = [&app, &state] { emit_mcp_sessions(app, state); };
    ls::stop_frame(state.frame, steps);
}

}  // namespace quill::mcp
