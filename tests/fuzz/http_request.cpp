// The local servers' HTTP reader (local_server/http_server.hpp): a real
// server on a loopback port, as the MCP server and the plugin bridge run it
// (their body limit and connection limits, the callers' check of
// local_server/access.hpp on each head), fed one connection per input.
// The harness sends the bytes, ends its side, and reads the answers until
// the server closes; a connection the server never ends would show as a
// slow input. The runtime runs one worker, so that an exchange's steps do
// not wait for one thread after another to wake.
//
// Routes: POST /v1/rpc answers with the body's length, GET /v1/events with
// a short event stream. A caller knows the run's port and token: "{port}"
// and "{token}" in the input stand for them.

#include <cctype>
#include <memory>
#include <string>
#include <string_view>

#include "core/runtime_setup.hpp"
#include "fuzz_target.hpp"
#include "local_server/access.hpp"
#include "local_server/http_server.hpp"
#include "local_server/shutdown.hpp"
#include "loopback_client.hpp"

namespace {

namespace ls = quill::local_server;

constexpr std::string_view k_token = "6f1d0c3a-2b5e-4c7d-8e9f-a0b1c2d3e4f5";
std::uint16_t g_port = 0;
ls::ShutdownSender* g_sender = nullptr;  // serves until the process ends

void check_request(const ls::Request& r) {
    for (const auto& [name, value] : r.headers)
        for (char c : name) fuzz::require(!std::isupper(static_cast<unsigned char>(c)), "header names in lower case");
    fuzz::require(r.body.size() <= ls::k_body_limit, "a body within the limit reaches the handler");
}

std::vector<ls::Route> routes() {
    ls::Handler rpc = [](ls::Request r, ls::ExchangePtr ex) {
        check_request(r);
        ex->respond(ls::json_response(200, "{\"length\":" + std::to_string(r.body.size()) + "}"));
    };
    ls::Handler events = [](ls::Request r, ls::ExchangePtr ex) {
        check_request(r);
        auto stream = ex->open_stream(ls::Response{200, {{"content-type", "text/event-stream"}}, {}});
        stream->write("data: one\n\n");
        stream->write("");
        stream->write("data: two\n\n");
        stream->close();
    };
    return {ls::Route{"/v1/rpc", {{"POST", rpc}}}, ls::Route{"/v1/events", {{"GET", events}}}};
}

std::string with_run(std::string_view input) {
    const std::string port = std::to_string(g_port);
    std::string out;
    out.reserve(input.size());
    for (std::size_t i = 0; i < input.size();) {
        if (input.substr(i).starts_with("{port}")) {
            out += port;
            i += 6;
        } else if (input.substr(i).starts_with("{token}")) {
            out += k_token;
            i += 7;
        } else {
            out += input[i++];
        }
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::require(quill::set_global_runtime_options(quill::Runtime::Options{.worker_threads = 1}),
                  "the runtime is not started yet");
    auto listener = ls::Listener::bind_loopback();
    fuzz::require(listener.has_value(), "a loopback listener");
    g_port = *(*listener)->local_port();
    auto [sender, receiver] = ls::shutdown_channel();
    g_sender = new ls::ShutdownSender(std::move(sender));
    ls::ServeOptions options;
    options.routes = routes();
    options.admit = [](const ls::Request& head) -> std::optional<ls::Response> {
        const shell::PageOrigin page{"quill", "localhost"};
        if (auto refusal = ls::check_caller(head, std::string(k_token), g_port, page, ls::TokenForm::trimmed))
            return ls::empty_response(*refusal);
        return std::nullopt;
    };
    options.log_target = "quill_mark_lib::fuzz";
    options.log_prefix = "[fuzz]";
    ls::serve(std::move(*listener), std::move(options), std::move(receiver));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string bytes = with_run(std::string_view(reinterpret_cast<const char*>(data), size));
    // A refused request's body is read and dropped by the server, so the
    // whole input can always be sent.
    const std::string answer = fuzz::exchange_on_loopback(g_port, bytes);
    fuzz::require(answer.empty() || answer.starts_with("HTTP/1.1 ") || answer.starts_with("HTTP/1.0 "),
                  "the server answers in HTTP");
    return 0;
}
