// The home server's reading of a device connection (home_server/
// device_connection.cpp): a real server on a port the system chose, fed one
// connection per input from 127.0.0.1: the upgrade request's head, then
// WebSocket frames (masked, as a client sends them) that the server reads
// with its message limit, its control frames and its hub. The harness sends
// its own request's head and, once the answer's head came (as a WebSocket
// client waits for it), the frames (an input's own head goes with the rest); then it ends its side and reads what the server
// sends until it closes. A connection the server never ends would show as a
// slow input. The runtime runs one worker, so that an exchange's steps do
// not wait for one thread after another to wake.
//
// Input: the first byte's lowest bit picks the role, a full device (a
// fresh proof of the run's token) or a hello client; its next bit, who
// writes the upgrade request: the harness (a valid one, the rest of the
// input being frames) or the input itself, where "{query}" stands for the
// role's query. A run takes 4096 proofs in its proof window, so the harness
// restarts the server (a new token, an empty replay cache) before that.

#include <atomic>
#include <string>
#include <string_view>

#include "core/runtime_setup.hpp"
#include "core/time.hpp"
#include "fuzz_target.hpp"
#include "home_server/auth.hpp"
#include "home_server/home_server.hpp"
#include "loopback_client.hpp"

namespace {

namespace hs = quill::home_server;

hs::HomeServerState* g_state = nullptr;
std::uint16_t g_port = 0;
std::string g_token;
unsigned g_proofs = 0;

void start_server() {
    auto info = hs::start_home_server(*g_state, 0);
    fuzz::require(info && info->port && info->token, "the home server starts");
    g_port = *info->port;
    g_token = *info->token;
    g_proofs = 0;
}

std::string query_for(bool full) {
    if (!full) return "hello=1";
    if (++g_proofs > 4000) {
        hs::stop_home_server(*g_state);
        start_server();
        g_proofs = 1;
    }
    static std::uint64_t counter = 0;
    const std::string ts = std::to_string(quill::now_ms());
    const std::string nonce = "fuzz" + std::to_string(1'000'000'000'000 + counter++);
    return "ts=" + ts + "&nonce=" + nonce + "&proof=" + hs::device_proof(g_token, ts, nonce);
}

std::string replace_all(std::string_view text, std::string_view mark, std::string_view with) {
    std::string out;
    for (std::size_t at = 0;;) {
        const auto found = text.find(mark, at);
        out.append(text.substr(at, found - at));
        if (found == std::string_view::npos) return out;
        out.append(with);
        at = found + mark.size();
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::require(quill::set_global_runtime_options(quill::Runtime::Options{.worker_threads = 1}),
                  "the runtime is not started yet");
    g_state = new hs::HomeServerState();  // lives until the process ends, as the application's
    start_server();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const bool full = data[0] & 1;
    const bool own_head = data[0] & 2;
    const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    const std::string query = query_for(full);
    std::string bytes;
    if (own_head) {
        bytes = replace_all(rest, "{query}", query);
    } else {
        bytes = "GET /?" + query + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(g_port) +
                "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                "Sec-WebSocket-Version: 13\r\n\r\n";
        bytes.append(rest);
    }

    // An input's own head may leave the server waiting for more of it (a
    // version cut short), so it goes with its frames in one piece.
    const std::string answer =
        own_head ? fuzz::exchange_on_loopback(g_port, bytes) : fuzz::upgrade_on_loopback(g_port, bytes);
    if (!own_head)
        fuzz::require(answer.starts_with("HTTP/1.1 101 ") || answer.starts_with("HTTP/1.1 503 "),
                      "a valid upgrade becomes a device (or waits for room)");
    return 0;
}
