// The IPC bridge's reading of one request from the page (shell/base/
// ipc_protocol.hpp), in the bridge's order: the verdict on method, origin and
// invoke key; the preflight reply; the command from the path and its plugin
// key; a piece of a parked reply; the payload from the body by its content
// type, its arguments as commands take them, and the error reply a refused
// payload gets.
//
// Input: an HTTP/1-like text, as WebKit hands the request over:
//   POST /plugin%3Afs%7Cread_file
//   origin: quill://localhost
//   quill-invoke-key: <key>
//   content-type: application/json
//   <empty line>
//   <body, any bytes>
// Header names are lower-cased and a repeated header's values joined with
// ", ", as the bridge's header reading does.
#include <string>
#include <string_view>

#include "fuzz_target.hpp"
#include "shell/config.hpp"
#include "shell/ipc_protocol.hpp"

namespace {

namespace ipc = shell::ipc;

constexpr std::string_view k_key = "5f0c8a41d2e79b36c4a1f08e2d7b59c3a6e41f0d8c2b79a5e3d10f6c48b2a97e";

struct Request {
    std::string_view method, path;
    shell::Headers headers;
    std::string_view body;
};

std::string_view next_line(std::string_view& text) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    return line;
}

Request read_request(std::string_view text) {
    Request r;
    std::string_view first = next_line(text);
    const auto space = first.find(' ');
    r.method = first.substr(0, space);
    r.path = space == std::string_view::npos ? std::string_view() : first.substr(space + 1);
    while (!text.empty()) {
        const std::string_view line = next_line(text);
        if (line.empty()) break;
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        std::string name(line.substr(0, colon));
        for (char& c : name) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
        std::string_view value = line.substr(colon + 1);
        while (value.starts_with(' ')) value.remove_prefix(1);
        auto [pos, inserted] = r.headers.emplace(std::move(name), std::string(value));
        if (!inserted) pos->second += ", " + std::string(value);
    }
    r.body = text;
    return r;
}

std::string header(const shell::Headers& h, std::string_view name) {
    auto it = h.find(name);
    return it == h.end() ? std::string() : it->second;
}

void take_arguments(const quill::IpcPayload& payload, const std::string& command) {
    // What commands take most: texts, numbers, optional records, channels.
    (void)quill::take_arg<std::string>(payload, command, "path");
    (void)quill::take_arg<std::optional<std::uint64_t>>(payload, command, "rid");
    (void)quill::take_arg<std::vector<std::uint8_t>>(payload, command, "data");
    (void)quill::take_arg<quill::json::Json>(payload, command, "options");
    (void)quill::take_channel_arg(payload, command, "onEvent");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Request r = read_request(std::string_view(reinterpret_cast<const char*>(data), size));
    const auto origin = shell::k_page_origin;
    switch (ipc::check_request(r.method, r.headers, origin, k_key)) {
        case ipc::Verdict::preflight:
            (void)ipc::preflight_reply(origin, header(r.headers, "access-control-request-headers"));
            return 0;
        case ipc::Verdict::wrong_method:
        case ipc::Verdict::wrong_origin:
        case ipc::Verdict::wrong_key:
            fuzz::require(r.method != "POST" || header(r.headers, "origin") != origin ||
                              header(r.headers, ipc::k_key_header) != k_key,
                          "a request with the page's origin and key is not refused");
            return 0;
        case ipc::Verdict::call:
            break;
    }
    fuzz::require(header(r.headers, ipc::k_key_header) == k_key, "a call carries the invoke key");
    auto command = ipc::command_from_path(r.path);
    r.headers.erase(std::string(ipc::k_key_header));
    if (r.path == ipc::k_piece_path) {
        ipc::ParkedReplies parked;
        ipc::HttpReply reply = ipc::reply_for(shell::InvokeReply::ok_bytes(quill::Bytes(3, 7)), origin, {});
        parked.park(reply);
        if (auto ask = ipc::parse_piece_ask(header(r.headers, ipc::k_piece_header)))
            if (auto piece = parked.take(*ask)) fuzz::require(piece->offset + piece->size <= 3, "a piece lies in its body");
        return 0;
    }
    if (!command) return 0;
    (void)ipc::parse_plugin_key(*command);
    const quill::Bytes body(r.body.begin(), r.body.end());
    auto payload = ipc::payload_from_body(header(r.headers, "content-type"), body);
    if (!payload) {
        const auto reply = ipc::reply_for(shell::InvokeReply::error_message(payload.error()), origin, {});
        fuzz::require(reply.status == 400 && !reply.body.empty(), "a refused payload is answered");
        return 0;
    }
    if (const auto* raw = payload->bytes()) fuzz::require(*raw == body, "a raw body reaches the command whole");
    take_arguments(*payload, *command);
    return 0;
}
