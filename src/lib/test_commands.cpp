#include "test_commands.hpp"

#include "stream_protocol/stream_scheme.hpp"

namespace quill::commands {
namespace {

CommandResult test_sink(CommandCall& call) {
    auto body = call.take_body("expected the test's bytes");
    if (!body) return fail(body.error());
    return json_reply(Json{{"bytes", body->size()}});
}

CommandResult test_bytes(CommandCall& call) {
    auto size = call.arg<std::uint32_t>("size");
    if (!size) return fail(size.error());
    Bytes out(*size);
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(i);
    return bytes_reply(std::move(out));
}

CommandResult test_channel(CommandCall& call) {
    auto count = call.arg<std::uint32_t>("count");
    if (!count) return fail(count.error());
    auto channel = call.channel("onEvent");
    if (!channel) return fail(channel.error());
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
    for (const CommandRow& row : catalogue())
        rows.push_back(Json::array({std::string(row.name), row.kind == Kind::sync ? "S" : "A"}));
    return json_reply(std::move(rows));
}

constexpr CommandRow k_test_rows[] = {
    {"test_catalogue", Kind::sync, &test_catalogue},
    {"test_emit", Kind::async, &test_emit},
    {"test_drop_files", Kind::async, &test_drop_files},
    {"test_sink", Kind::async, &test_sink},
    {"test_bytes", Kind::async, &test_bytes},
    {"test_channel", Kind::async, &test_channel},
    {"test_stream_fail_events", Kind::sync, &test_stream_fail_events},
};

}  // namespace

const CommandRow* find_test_command(std::string_view name) {
    for (const CommandRow& row : k_test_rows)
        if (row.name == name) return &row;
    return nullptr;
}

}  // namespace quill::commands
