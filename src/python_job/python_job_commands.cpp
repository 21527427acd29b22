/*
 * Connects the app's commands to the Python job and model functions. Each handler reads its input
 * first and returns the first read error, so no work starts on a malformed call. Run, cancel and
 * delete work on the same PythonJobState, and the model download commands share one registry,
 * which is how one command can stop or refuse another.
 */
#include "python_job/python_job_commands.hpp"

#include "local_ai/local_ai_state.hpp"
#include "python_job/job_run.hpp"
#include "python_job/model_commands.hpp"
#include "python_job/python_job_state.hpp"

namespace quill::commands {

CommandResult python_job_run(CommandCall& call) {
    // Read as it arrives: each input goes to its file a piece at a time, and
    // the body is gone once they are in, before the job runs.
    auto source = call.take_body_source("expected the job's bytes");
    if (!source) return fail(std::move(source.error()));
    return reply_from(
        python_job::run_python_job_request(call.app(), call.state<python_job::PythonJobState>(), **source));
}

// Replies null whether or not the token belongs to a running job; a cancel that comes early is
// kept as a set flag for that token.
CommandResult python_job_cancel(CommandCall& call) {
    auto token = call.arg<std::uint64_t>("token");
    if (!token) return fail(std::move(token.error()));
    python_job::cancel_python_job(call.state<python_job::PythonJobState>(), *token);
    return null_reply();
}

CommandResult python_model_info(CommandCall& call) {
    auto model = call.arg<std::string>("model");
    if (!model) return fail(std::move(model.error()));
    return reply_from(python_job::python_model_info(call.app(), *model));
}

CommandResult python_model_download(CommandCall& call) {
    auto model = call.arg<std::string>("model");
    if (!model) return fail(std::move(model.error()));
    auto token = call.arg<std::optional<std::string>>("hfToken");
    if (!token) return fail(std::move(token.error()));
    auto channel = call.channel("onEvent");
    if (!channel) return fail(std::move(channel.error()));
    // The registry comes from LocalAiState, and the cancel and delete handlers must use the same
    // one to find this download.
    return reply_from(python_job::python_model_download(call.app(), call.state<local_ai::LocalAiState>().downloads,
                                                        *model, std::move(*token), *channel));
}

CommandResult python_model_cancel_download(CommandCall& call) {
    auto model = call.arg<std::string>("model");
    if (!model) return fail(std::move(model.error()));
    return reply_from(
        python_job::cancel_python_model_downloads(call.app(), call.state<local_ai::LocalAiState>().downloads, *model));
}

// Needs both states: the job state to refuse while a job runs, and the registry to cancel the
// model's downloads before the folder goes.
CommandResult python_model_delete(CommandCall& call) {
    auto model = call.arg<std::string>("model");
    if (!model) return fail(std::move(model.error()));
    return reply_from(python_job::python_model_delete(call.app(), call.state<python_job::PythonJobState>(),
                                                      call.state<local_ai::LocalAiState>().downloads, *model));
}

}  // namespace quill::commands
