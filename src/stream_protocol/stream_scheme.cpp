/*
 * Connects the shell's custom scheme to the stream handler. A shell request is converted to a
 * StreamRequest and its responder is wrapped, so that the answer, whenever it comes, is converted
 * back for the shell. Automation builds also pass the events through a wrapper that can report
 * asks as undelivered, and can take the time-out from the environment.
 */
#include "stream_protocol/stream_scheme.hpp"

#include <atomic>

#include "core/env_duration.hpp"
#include "shell/config.hpp"
#include "stream_protocol/stream_handler.hpp"

namespace quill::stream_protocol {

namespace {

// Owns the shell's responder while the request is parked. Body and arriving are both moved over,
// so either kind of answer gets through.
class ShellStreamResponder final : public StreamResponder {
public:
    explicit ShellStreamResponder(shell::SchemeResponderPtr responder) : responder_(std::move(responder)) {}
    void respond(StreamResponse response) override {
        shell::SchemeResponse out;
        out.status = response.status;
        out.headers = std::move(response.headers);
        out.body = std::move(response.body);
        out.arriving = std::move(response.arriving);
        responder_->respond(std::move(out));
    }

private:
    shell::SchemeResponderPtr responder_;
};

#ifdef QUILLMARK_AUTOMATION
std::atomic<unsigned> g_failing_events{0};

// The application's events, with the next few range asks undelivered.
class TestEvents final : public shell::Events {
public:
    explicit TestEvents(shell::Events& inner) : inner_(inner) {}
    bool emit_all(std::string_view event, const shell::Json& payload) override {
        return inner_.emit_all(event, payload);
    }
    void emit_all_confirmed(std::string_view event, const shell::Json& payload, shell::DeliveryReport report) override {
        inner_.emit_all_confirmed(event, payload, std::move(report));
    }
    bool emit_to(std::string_view label, std::string_view event, const shell::Json& payload) override {
        return inner_.emit_to(label, event, payload);
    }
    void emit_to_confirmed(std::string_view label, std::string_view event, const shell::Json& payload,
                           shell::DeliveryReport report) override {
        unsigned left = g_failing_events.load();
        // A failed exchange reloads left, so concurrent asks each use up one failure and the count
        // never drops below 0. With 2 set, two asks report false, which the handler answers with
        // 503, and the third goes through.
        while (left > 0)
            if (g_failing_events.compare_exchange_weak(left, left - 1)) return report(false);
        inner_.emit_to_confirmed(label, event, payload, std::move(report));
    }

private:
    shell::Events& inner_;
};
#endif

}  // namespace

StreamOptions stream_options() {
    StreamOptions options{std::string(shell::k_page_origin)};
#ifdef QUILLMARK_AUTOMATION
    // Zero or a negative value is ignored, as such a deadline would be due at once.
    if (const auto ms = milliseconds_from_env("QUILLMARK_STREAM_TIMEOUT_MS"); ms && ms->count() > 0) options.timeout = *ms;
#endif
    return options;
}

void serve_stream_scheme(shell::AppHandle& app, shell::SchemeRequest request, shell::SchemeResponderPtr responder) {
    StreamRequest ask{std::move(request.method), std::move(request.uri),
                      RequestHeaders(request.headers.begin(), request.headers.end()),
                      std::move(request.webview_label)};
    auto answer = std::make_unique<ShellStreamResponder>(std::move(responder));
#ifdef QUILLMARK_AUTOMATION
    // May end with this call: the report handed on holds the state and the id, not this wrapper.
    TestEvents events(app.events());
    handle_stream_request(app.state<StreamState>(), events, std::move(ask), std::move(answer));
#else
    handle_stream_request(app, std::move(ask), std::move(answer));
#endif
}

#ifdef QUILLMARK_AUTOMATION
// Replaces what is left of an earlier count; 0 ends the failures.
void fail_next_stream_events(unsigned count) { g_failing_events = count; }
#endif

}  // namespace quill::stream_protocol
