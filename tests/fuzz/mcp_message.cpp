// The MCP server's reading of one JSON-RPC message, a POST body (mcp/
// mcp_server.cpp, handle_mcp_post): refused unless UTF-8, then an
// "initialize" opens a session named after its client, any other message of
// a known session counts a tool call when it mentions one; the text itself
// goes to the page unchanged as a JSON string of the request event.
#include <string>
#include <string_view>

#include "core/strict_json.hpp"
#include "core/utf8.hpp"
#include "fuzz_target.hpp"
#include "mcp_sessions.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string body(reinterpret_cast<const char*>(data), size);
    if (!quill::is_valid_utf8(body)) return 0;  // answered 400
    if (auto init = quill::mcp::read_initialize_client(body)) {
        if (init->client) {
            fuzz::require(!init->client->empty(), "a client is named by a text");
            fuzz::require(quill::trim_unicode_white_space(*init->client) == *init->client, "trimmed");
        }
    } else {
        (void)quill::mcp::mentions_tool_call(body);
    }
    // The request event as forward_to_page builds it.
    quill::json::Json payload = quill::json::Json::object();
    payload["id"] = "00000000-0000-4000-8000-000000000000";
    payload["body"] = body;
    payload["session"] = nullptr;
    auto again = quill::json::parse_strict(payload.dump());
    fuzz::require(again && again->at("body") == body, "the page gets the text unchanged");
    return 0;
}
