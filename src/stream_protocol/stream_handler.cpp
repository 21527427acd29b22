#include "stream_protocol/stream_handler.hpp"

#include "core/strict_json.hpp"
#include "stream_protocol/stream_response.hpp"

namespace quill::stream_protocol {

namespace {

constexpr std::size_t k_max_token = 128;

bool is_token_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

}  // namespace

std::string_view uri_path(std::string_view uri) {
    if (auto end = uri.find_first_of("?#"); end != std::string_view::npos) uri = uri.substr(0, end);
    // Skip "scheme:" and, when present, "//authority".
    if (auto colon = uri.find(':'); colon != std::string_view::npos && uri.find('/') > colon)
        uri.remove_prefix(colon + 1);
    if (uri.starts_with("//")) {
        auto slash = uri.find('/', 2);
        return slash == std::string_view::npos ? std::string_view() : uri.substr(slash);
    }
    return uri;
}

std::optional<std::string> stream_token(std::string_view path) {
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    if (path.empty() || path.size() > k_max_token) return std::nullopt;
    for (char c : path)
        if (!is_token_char(c)) return std::nullopt;
    return std::string(path);
}

void handle_stream_request(shell::AppHandle& app, StreamRequest request, StreamResponderPtr responder) {
    handle_stream_request(app.state<StreamState>(), app.events(), std::move(request), std::move(responder));
}

void handle_stream_request(StreamState& state, shell::Events& events, StreamRequest request,
                           StreamResponderPtr responder) {
    if (request.method == "OPTIONS") {
        responder->respond(stream_status_response(204, state.allowed_origin()));
        return;
    }
    auto token = stream_token(uri_path(request.uri));
    if (!token) {
        responder->respond(stream_status_response(404, state.allowed_origin()));
        return;
    }
    json::Json range = nullptr;
    if (auto it = request.headers.find("range"); it != request.headers.end()) {
        // An empty header is sent as "", unlike the page's answer headers.
        if (it->second.empty()) range = "";
        else if (auto value = usable_header_value(it->second)) range = *value;
    }

    const std::uint64_t id = state.park(std::move(responder));
    json::Json ask = json::Json::object();
    ask["id"] = id;
    ask["token"] = std::move(*token);
    ask["range"] = std::move(range);
    // The ask counts only once the requesting page reports that it took it;
    // a page that is gone, navigating, of another origin or not listening
    // gets 503 at once instead of a wait for the time-out.
    events.emit_to_confirmed(request.webview_label, k_range_event, ask, [&state, id](bool delivered) {
        if (!delivered) state.answer(id, stream_status_response(503, state.allowed_origin()));
    });
}

}  // namespace quill::stream_protocol
