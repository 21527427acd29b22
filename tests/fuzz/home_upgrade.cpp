// The home server's decision on a WebSocket upgrade from its raw query
// (home_server/home_server.hpp decide_device_upgrade): a device's proof of
// the run's token, checked against the replay cache, or the hello role.
//
// Input: the query on the first line. A device that knows the token proves
// it, which no fuzzer can: "{proof}" in the query stands for the proof over
// the time stamp and nonce on the second and third lines. The server's clock
// reads k_now; the same query comes twice, as a replay would.
#include <string>
#include <string_view>

#include "fuzz_target.hpp"
#include "home_server/auth.hpp"
#include "home_server/home_server.hpp"
#include "local_server/shutdown.hpp"

namespace {

namespace hs = quill::home_server;

constexpr std::string_view k_token = "3f2a9c1e-7b4d-4e8a-9f60-1c2d3e4f5a6b";
constexpr std::uint64_t k_now = 1'750'000'000'000;

std::string_view next_line(std::string_view& text) {
    const auto nl = text.find('\n');
    const std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    return line;
}

std::string with_proof(std::string_view query, std::string_view ts, std::string_view nonce) {
    return fuzz::replace_marks(query, "{proof}", hs::device_proof(k_token, ts, nonce));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::string_view raw = next_line(input);
    const std::string_view ts = next_line(input);
    const std::string_view nonce = next_line(input);
    const std::string query = with_proof(raw, ts, nonce);
    // "?" absent: no query at all.
    const bool has_query = !raw.starts_with("-");
    const std::optional<std::string_view> q = has_query ? std::optional<std::string_view>(query) : std::nullopt;

    hs::HomeServerState state;
    auto [sender, receiver] = quill::local_server::shutdown_channel();
    state.server.lock_or_panic(hs::HomeServerState::server_lock)
        ->emplace(hs::RunningServer{std::string(k_token), {}, std::move(sender), 47470});

    const hs::UpgradeDecision first = hs::decide_device_upgrade(state, q, k_now);
    fuzz::require(first.status == 0 || first.status == 401, "a device or 401");
    fuzz::require(first.status != 0 || first.hello == !first.token, "a device is hello or holds the token");
    if (first.token) fuzz::require(*first.token == k_token, "a full device gets the run's token");
    const hs::UpgradeDecision again = hs::decide_device_upgrade(state, q, k_now);
    if (first.token) fuzz::require(!again.token && again.status == 401, "a proof counts once");
    else fuzz::require(again.status == first.status && again.hello == first.hello, "a refusal or a hello holds");
    return 0;
}
