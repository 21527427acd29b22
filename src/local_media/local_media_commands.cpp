/*
 * Turns the front end's sound, picture, video and mesh commands into calls on the local_media
 * functions. A handler reads its arguments by name, returns the first read error it meets, and
 * passes the rest on with the app handle and the shared state it needs. The three generate
 * commands share one template, and the two download commands share one way of replying. Replies
 * are JSON: the value of the call, a text for how a download ended, or null. No job or file logic
 * lives here, so the rules on locking, names and cancelling are in the functions called.
 */
#include "local_media/local_media_commands.hpp"

#include "local_ai/local_ai_state.hpp"
#include "local_media/local_media_state.hpp"
#include "local_media/media_programs.hpp"
#include "local_media/media_model_files.hpp"
#include "local_media/mesh_program.hpp"
#include "local_media/picture_video.hpp"
#include "local_media/sound.hpp"

namespace quill::commands {

namespace {

// A generate command: its request record, the event channel and the job id.
template <class Request, auto generate>
CommandResult run_generation(CommandCall& call) {
    // The generate function is a template argument, so one body serves all three commands as long
    // as their functions take the same five parameters in this order. Arguments are read before
    // any work starts, so a malformed call fails without touching the media engine or the running
    // job.
    auto request = call.arg<Request>("request");
    if (!request) return fail(std::move(request.error()));
    auto channel = call.channel("onEvent");
    if (!channel) return fail(std::move(channel.error()));
    auto job_id = call.arg<std::optional<std::string>>("jobId");
    // Two layers here: the Result fails when the argument cannot be read, while an empty optional
    // inside it is a valid call without an id. Such a job can be cancelled only by a cancel that
    // names no id.
    if (!job_id) return fail(std::move(job_id.error()));
    return reply_from(generate(call.app(), call.state<local_media::LocalMediaState>(), *request, *channel, *job_id));
}

// A finished call is sent as the text that models::end_text gives for its end value; only a failed
// Result becomes an error reply. The front end therefore has to read the text to learn how the
// download ended.
CommandResult download_reply(Result<models::DownloadEnd> end) {
    if (!end) return fail(std::move(end.error()));
    return json_reply(Json(std::string(models::end_text(*end))));
}

}  // namespace

CommandResult local_media_supported(CommandCall&) { return json_reply(json::encode(local_media::local_media_supported())); }

CommandResult local_media_cancel(CommandCall& call) {
    auto job_id = call.arg<std::optional<std::string>>("jobId");
    if (!job_id) return fail(std::move(job_id.error()));
    // The reply is null whether or not a job was stopped, because the cancel may just be noted for
    // a job that has not begun yet.
    local_media::local_media_cancel(call.state<local_media::LocalMediaState>(), *job_id);
    return null_reply();
}

CommandResult local_media_generate(CommandCall& call) { return run_generation<local_media::MediaRequest, &local_media::generate_media>(call); }

CommandResult local_media_mesh_generate(CommandCall& call) {
    return run_generation<local_media::MeshRequest, &local_media::generate_mesh_with_helper>(call);
}

CommandResult local_media_audio_generate(CommandCall& call) {
    return run_generation<local_media::AudioRequest, &local_media::generate_audio>(call);
}

CommandResult local_media_model_ready(CommandCall& call) {
    auto model = call.arg<std::string>("model");
    if (!model) return fail(std::move(model.error()));
    auto files = call.arg<std::vector<std::string>>("files");
    if (!files) return fail(std::move(files.error()));
    // A false answer means at least one file is absent or the list was empty; an unacceptable
    // model id or file name comes back as an error instead.
    return reply_from(local_media::local_media_model_ready(call.app(), *model, *files));
}

CommandResult local_media_delete_model(CommandCall& call) {
    auto model = call.arg<std::string>("model");
    if (!model) return fail(std::move(model.error()));
    // The state is passed so that the deletion can try the engine lock and refuse while a
    // generation holds it.
    return reply_from(local_media::local_media_delete_model(call.app(), call.state<local_media::LocalMediaState>(), *model));
}

CommandResult local_media_delete_files(CommandCall& call) {
    auto model = call.arg<std::string>("model");
    if (!model) return fail(std::move(model.error()));
    auto files = call.arg<std::vector<std::string>>("files");
    if (!files) return fail(std::move(files.error()));
    return reply_from(local_media::local_media_delete_files(call.app(), call.state<local_media::LocalMediaState>(), *model, *files));
}

CommandResult local_media_download_file(CommandCall& call) {
    local_media::MediaFileDownload request;
    // The three required strings are read through pointers into the request, in the order model,
    // file, url, so that is also the order in which their errors surface. The first pair fixes the
    // element type that the two braced ones convert to.
    for (auto [key, slot] : {std::pair{"model", &request.model}, {"file", &request.file}, {"url", &request.url}}) {
        auto value = call.arg<std::string>(key);
        if (!value) return fail(std::move(value.error()));
        *slot = std::move(*value);
    }
    auto sha256 = call.arg<std::optional<std::string>>("sha256");
    if (!sha256) return fail(std::move(sha256.error()));
    auto custom = call.arg<std::optional<bool>>("custom");
    if (!custom) return fail(std::move(custom.error()));
    auto token = call.arg<std::optional<std::string>>("token");
    if (!token) return fail(std::move(token.error()));
    auto channel = call.channel("onEvent");
    if (!channel) return fail(std::move(channel.error()));
    request.sha256 = std::move(*sha256);
    // An absent flag counts as false, so a caller must ask for a custom host explicitly.
    request.custom = custom->value_or(false);
    request.token = std::move(*token);
    // Media downloads are registered in the LocalAiState's registry, not in LocalMediaState, so
    // they share it with whatever else uses that registry. The engine lock is not involved, and a
    // download can run beside a generation.
    return download_reply(
        local_media::local_media_download_file(call.app(), call.state<local_ai::LocalAiState>().downloads, request, *channel));
}

CommandResult local_media_word_lists(CommandCall& call) { return reply_from(local_media::local_media_word_lists(call.app())); }

CommandResult local_media_download_word_list(CommandCall& call) {
    // Only the file name comes from the caller. The address and checksum are taken from the
    // built-in table, and a name outside it is refused.
    auto file = call.arg<std::string>("file");
    if (!file) return fail(std::move(file.error()));
    auto channel = call.channel("onEvent");
    if (!channel) return fail(std::move(channel.error()));
    return download_reply(
        local_media::local_media_download_word_list(call.app(), call.state<local_ai::LocalAiState>().downloads, *file,
                                                    *channel));
}

}  // namespace quill::commands
