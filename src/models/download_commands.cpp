/*
 * Turns incoming command calls into model downloads and cancellations. Each handler reads its
 * arguments one at a time, returns the first error it meets, and starts work only once everything
 * has been read. The download handlers also take an event channel from the call and pass it on.
 * Both kinds of download, and the cancel command, are handed the same type of registry, through
 * which a running download can be reached.
 */
#include "models/download_commands.hpp"

namespace quill::models {

using commands::CommandCall;
using commands::CommandResult;

CommandResult run_download_model_command(CommandCall& call, DownloadRegistry& registry,
                                         const ModelStoreAccess& store) {
    auto request = call.arg<DownloadRequest>("request");
    if (!request) return fail(std::move(request.error()));
    auto channel = call.channel("onEvent");
    if (!channel) return fail(std::move(channel.error()));
    auto end = download_text_model(registry, store, *request, *channel);
    if (!end) return fail(std::move(end.error()));
    // A cancelled download is a successful reply with the text "cancelled", not an error, so the
    // caller has to look at the text.
    return commands::json_reply(json::Json(std::string(end_text(*end))));
}

CommandResult run_cancel_download_command(CommandCall& call, DownloadRegistry& registry) {
    auto file = call.arg<std::string>("file");
    if (!file) return fail(std::move(file.error()));
    // The reply is null in any case; it does not tell whether a download was running under that
    // name.
    cancel_download(registry, *file);
    return commands::null_reply();
}

CommandResult run_engine_download_command(CommandCall& call, EngineKind kind, DownloadRegistry& registry,
                                          const ModelStoreAccess& store) {
    EngineFileRequest request;
    auto model = call.arg<std::string>("model");
    if (!model) return fail(std::move(model.error()));
    request.model = std::move(*model);
    auto file = call.arg<std::string>("file");
    if (!file) return fail(std::move(file.error()));
    request.file = std::move(*file);
    auto url = call.arg<std::string>("url");
    if (!url) return fail(std::move(url.error()));
    request.url = std::move(*url);
    // Two layers: the outer result fails when the argument cannot be read, while the inner
    // optional is empty when no checksum was given.
    auto sha256 = call.arg<std::optional<std::string>>("sha256");
    if (!sha256) return fail(std::move(sha256.error()));
    request.sha256 = std::move(*sha256);
    // For an image engine the two arguments are not read at all, so sending them has no effect and
    // the request keeps its defaults.
    if (kind != engine_kind::image) {
        auto custom = call.arg<std::optional<bool>>("custom");
        if (!custom) return fail(std::move(custom.error()));
        // An absent value counts as false.
        request.custom = custom->value_or(false);
        auto token = call.arg<std::optional<std::string>>("token");
        if (!token) return fail(std::move(token.error()));
        request.token = std::move(*token);
    }
    auto channel = call.channel("onEvent");
    if (!channel) return fail(std::move(channel.error()));
    auto end = download_engine_file(registry, store, kind, request, *channel);
    if (!end) return fail(std::move(end.error()));
    // Done and cancelled both answer null here, unlike the text model command.
    return commands::null_reply();
}

}  // namespace quill::models
