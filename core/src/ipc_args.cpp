/*
 * Helps read the arguments of a command's payload: it words argument errors, collects a body that
 * arrives in pieces, and turns a channel string into its numeric id.
 */
#include "core/ipc_args.hpp"

#include <charconv>

#include "core/piece_queue.hpp"

namespace quill {

std::string invalid_args(std::string_view command, std::string_view key, std::string_view error) {
    return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " +
           std::string(error);
}

std::optional<std::uint32_t> parse_channel_id(std::string_view value) {
    constexpr std::string_view prefix = "__CHANNEL__:";
    if (!value.starts_with(prefix)) return std::nullopt;
    std::string_view digits = value.substr(prefix.size());
    if (digits.empty()) return std::nullopt;
    for (char c : digits)
        if (c < '0' || c > '9') return std::nullopt;
    // The id must fit 32 bits: "__CHANNEL__:7" gives 7, while 4294967296 overflows and gives none.
    std::uint32_t id = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return id;
}

Status gather_body(IpcPayload& payload) {
    auto* arriving = std::get_if<std::shared_ptr<PieceQueue>>(&payload.value);
    if (!arriving) return {};
    // Moved to a local first, because assigning payload.value below destroys the alternative that
    // `arriving` points into.
    const std::shared_ptr<PieceQueue> body = std::move(*arriving);
    // Waits for the pieces still to come, so the call can block. A payload that holds no queue has
    // already returned untouched.
    auto whole = read_all(*body);
    if (!whole) {
        // After a failure the payload holds empty bytes rather than a moved-from queue pointer.
        payload.value = Bytes();
        return fail(std::move(whole.error()));
    }
    payload.value = std::move(*whole);
    return {};
}

Result<std::uint32_t> take_channel_arg(const IpcPayload& payload, std::string_view command, std::string_view key) {
    auto text = take_arg<std::string>(payload, command, key);
    if (!text) return fail(std::move(text.error()));
    if (auto id = parse_channel_id(*text)) return *id;
    return fail("invalid channel value `" + *text + "`, expected a string in the `__CHANNEL__:ID` format");
}

}  // namespace quill
