/*
 * Answers one parked stream request with the page's reply: the id header takes the responder out
 * of StreamState, and the other headers and the payload become its response.
 */
#include "stream_protocol/stream_protocol_commands.hpp"

#include "stream_protocol/stream_response.hpp"
#include "stream_protocol/stream_state.hpp"

namespace quill::commands {

namespace {

std::optional<std::string> request_header(const CommandCall& call, std::string_view name) {
    return stream_protocol::usable_header_value(call.header(name));
}

}  // namespace

CommandResult stream_reply(CommandCall& call) {
    auto& state = call.state<stream_protocol::StreamState>();
    auto id_text = request_header(call, "x-stream-id");
    auto id = id_text ? stream_protocol::parse_decimal_u64(*id_text) : std::nullopt;
    if (!id) return fail("missing x-stream-id");

    auto responder = state.take(*id);
    // A reply that comes after the 504, or a second reply to the same id, finds nothing here and
    // still succeeds.
    if (!responder) return null_reply();

    stream_protocol::PageAnswer answer{request_header(call, "x-stream-status"), request_header(call, "x-stream-content-type"),
                              request_header(call, "x-stream-content-range")};
    // A body still arriving goes on to the scheme's reader as it comes.
    Result<stream_protocol::StreamResponse> response = fail("");
    if (auto* arriving = call.payload().arriving()) {
        response = stream_protocol::page_answer_response(answer, *arriving, state.allowed_origin());
    } else {
        Bytes body;
        // A payload that is neither arriving nor bytes leaves the body empty.
        if (call.payload().is_bytes()) body = std::move(*call.take_body(""));
        response = stream_protocol::page_answer_response(answer, std::move(body), state.allowed_origin());
    }
    // The responder has left the table, so the expiry can no longer answer it; a response that
    // could not be built must still end in a 500 here.
    responder->respond(response ? std::move(*response) : stream_protocol::stream_status_response(500, state.allowed_origin()));
    return null_reply();
}

}  // namespace quill::commands
