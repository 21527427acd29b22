/*
 * Turns the app's pool commands into calls on the shared PoolState and their results into replies.
 * Starting a pool and lending memory do blocking work, so they run inside guarded, which turns an
 * exception into an error reply; the other commands call straight through.
 */
#include "local_ai/pool/pool_commands.hpp"

#include <exception>

#include "models/model_store.hpp"
#include "local_ai/pool/pool_state.hpp"

namespace quill::commands {
namespace {

// A fault inside a blocking body is the command's error, in its own words.
template <class Body>
CommandResult guarded(std::string_view prefix, Body&& body) {
    try {
        // Errors the body returns pass through unchanged; only exceptions derived from
        // std::exception get the prefix.
        return body();
    } catch (const std::exception& e) {
        return fail(std::string(prefix) + e.what());
    }
}

}  // namespace

CommandResult local_ai_pool_start(CommandCall& call) {
    auto request = call.arg<local_ai::pool::PoolStartRequest>("request");
    // A bad argument is reported before guarded is entered, so its message carries no "stopped"
    // prefix.
    if (!request) return fail(std::move(request.error()));
    // Capturing by reference works because guarded runs the body before this function returns.
    return guarded("pool start stopped: ", [&]() -> CommandResult {
        auto root = models::local_models_root(call.app());
        if (!root) return fail(std::move(root.error()));
        auto& pool = call.state<local_ai::pool::PoolState>();
        return reply_from(local_ai::pool::start_pool_blocking(pool, *root, *request));
    });
}

CommandResult local_ai_pool_stop(CommandCall& call) {
    // The reply is null once stop_pool has returned and carries no detail of what was stopped.
    local_ai::pool::stop_pool(call.state<local_ai::pool::PoolState>());
    return null_reply();
}

CommandResult local_ai_pool_status(CommandCall& call) {
    return json_reply(json::encode(local_ai::pool::current_pool_status(call.state<local_ai::pool::PoolState>())));
}

CommandResult local_ai_pool_serve(CommandCall& call) {
    auto bind = call.arg<std::string>("bind");
    if (!bind) return fail(std::move(bind.error()));
    return guarded("lending memory stopped: ", [&]() -> CommandResult {
        auto& pool = call.state<local_ai::pool::PoolState>();
        // The worker cache location is taken from the app's own cache folder, not from the
        // request; the caller chooses only the bind address.
        return reply_from(local_ai::pool::serve_pool_blocking(pool, call.app().dirs().cache, *bind));
    });
}

CommandResult local_ai_pool_serve_stop(CommandCall& call) {
    local_ai::pool::stop_lending(call.state<local_ai::pool::PoolState>());
    return null_reply();
}

CommandResult local_ai_pool_addresses(CommandCall&) { return json_reply(json::Json(local_ai::pool::pool_addresses())); }

}  // namespace quill::commands
