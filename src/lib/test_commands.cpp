/*
 * Supplies commands that exercise the call path itself: whole and arriving bodies, raw replies,
 * channels, events, dropped files and the command table. The rows have the same type as the
 * catalogue's, so the dispatcher runs them the same way, and it asks find_test_command only when
 * the catalogue has no match. Handlers that take arguments decode them first and return the first
 * decoding error before doing any work.
 */
#include "test_commands.hpp"

#include <chrono>
#include <cstdlib>
#include <thread>

#include "core/sha256.hpp"
#include "stream_protocol/stream_scheme.hpp"

namespace quill::commands {
namespace {

CommandResult test_sink(CommandCall& call) {
    auto body = call.take_body("expected the test's bytes");
    if (!body) return fail(body.error());
    return json_reply(Json{{"bytes", body->size()}});
}

// The length and SHA-256 of a raw body, read as a source (as it arrives,
// when it does) or whole; "x-test-pause-ms" waits that long after each
// read, a slow reader.
CommandResult digest(Result<std::shared_ptr<ByteSource>> source, std::optional<std::string> pause) {
    if (!source) return fail(source.error());
    // strtoul gives 0 for text without a leading number, which means no pause, the same as a
    // missing header.
    const auto wait = std::chrono::milliseconds(pause ? std::strtoul(pause->c_str(), nullptr, 10) : 0);
    Sha256 hash;
    std::uint64_t bytes = 0;
    while (true) {
        auto piece = (*source)->next(std::size_t{1} << 20);
        if (!piece) return fail(piece.error());
        // An empty piece marks the end of the body. A failure before that returns the error and
        // drops the partial hash.
        if (piece->empty()) break;
        hash.update(piece->data(), piece->size());
        bytes += piece->size();
        if (wait.count() > 0) std::this_thread::sleep_for(wait);
    }
    return json_reply(Json{{"bytes", bytes}, {"sha256", hash.hex_digest()}});
}

CommandResult test_digest(CommandCall& call) {
    return digest(call.take_body_source("expected the test's bytes"), call.header("x-test-pause-ms"));
}

// Wraps the gathered body as a source so that it goes through the same loop as test_digest. Its
// row is sync, so hashing runs on the main thread; passing no pause keeps it from sleeping there.
CommandResult test_digest_whole(CommandCall& call) {
    auto body = call.take_body("expected the test's bytes");
    if (!body) return fail(body.error());
    return digest(std::make_shared<BytesSource>(std::move(*body)), std::nullopt);
}

CommandResult test_bytes(CommandCall& call) {
    auto size = call.arg<std::uint32_t>("size");
    if (!size) return fail(size.error());
    Bytes out(*size);
    // The cast keeps the low 8 bits, so the pattern repeats every 256 bytes: index 255 gives 255,
    // index 256 gives 0.
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(i);
    return bytes_reply(std::move(out));
}

CommandResult test_channel(CommandCall& call) {
    auto count = call.arg<std::uint32_t>("count");
    if (!count) return fail(count.error());
    auto channel = call.channel("onEvent");
    if (!channel) return fail(channel.error());
    // A count of 3 sends n = 0, 1, 2 and then replies 3; a count of 0 sends nothing.
    for (std::uint32_t i = 0; i < *count; ++i) (*channel)->send(Json{{"n", i}});
    return json_reply(Json(*count));
}

CommandResult test_emit(CommandCall& call) {
    auto event = call.arg<std::string>("event");
    if (!event) return fail(event.error());
    auto payload = call.arg<Json>("payload");
    if (!payload) return fail(payload.error());
    auto target = call.arg<std::optional<std::string>>("target");
    if (!target) return fail(target.error());
    // Two layers are unwrapped here: the result, already checked for a decoding error, and the
    // optional, which is empty when no target was named and then selects emit_all.
    const bool sent = *target ? call.app().events().emit_to(**target, *event, *payload)
                              : call.app().events().emit_all(*event, *payload);
    return json_reply(Json(sent));
}

CommandResult test_drop_files(CommandCall& call) {
    auto window = call.arg<std::string>("window");
    if (!window) return fail(window.error());
    auto paths = call.arg<std::vector<std::string>>("paths");
    if (!paths) return fail(paths.error());
    shell::WindowEvent event{shell::WindowEvent::Kind::drag_drop, *window, {}};
    // An empty list of paths still reports a drop event, with no files in it.
    for (const auto& p : *paths) event.paths.emplace_back(p);
    call.app().report_window_event(event);
    return null_reply();
}

CommandResult test_stream_fail_events(CommandCall& call) {
    auto count = call.arg<std::uint32_t>("count");
    if (!count) return fail(count.error());
#ifdef QUILLMARK_AUTOMATION
    stream_protocol::fail_next_stream_events(*count);
#endif
    return null_reply();
}

CommandResult test_catalogue(CommandCall&) {
    Json rows = Json::array();
    // Lists the main catalogue in table order and leaves out the test rows below. Each entry is a
    // pair of name and "S" for sync or "A" for async.
    for (const CommandRow& row : catalogue())
        rows.push_back(Json::array({std::string(row.name), row.kind == Kind::sync ? "S" : "A"}));
    return json_reply(std::move(rows));
}

// Rows without a fourth value take the default Body::whole, so test_digest alone can be started
// while its body is still arriving.
constexpr CommandRow k_test_rows[] = {
    {"test_catalogue", Kind::sync, &test_catalogue},
    {"test_emit", Kind::async, &test_emit},
    {"test_drop_files", Kind::async, &test_drop_files},
    {"test_sink", Kind::async, &test_sink},
    {"test_digest", Kind::async, &test_digest, Body::arriving},
    {"test_digest_whole", Kind::sync, &test_digest_whole},
    {"test_bytes", Kind::async, &test_bytes},
    {"test_channel", Kind::async, &test_channel},
    {"test_stream_fail_events", Kind::sync, &test_stream_fail_events},
};

}  // namespace

// The pointer leads into a constant table, so it stays valid for pool tasks that keep the row by
// reference.
const CommandRow* find_test_command(std::string_view name) {
    for (const CommandRow& row : k_test_rows)
        if (row.name == name) return &row;
    return nullptr;
}

}  // namespace quill::commands
