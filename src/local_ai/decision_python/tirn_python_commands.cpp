/*
 * Checks the page's arguments and passes decision requests and stops on to the shared Python
 * server state. A failed step returns its error at once, so a decide call reaches the server only
 * after its checks have passed.
 */
#include "local_ai/decision_python/tirn_python_commands.hpp"

#include "decision_server.hpp"
#include "python/interpreter_search.hpp"
#include "local_ai/decision_python/decision_models.hpp"
#include "local_ai/decision_python/tirn_python_state.hpp"

namespace quill::commands {

namespace decision_python = local_ai::decision_python;

CommandResult tirn_python_decide(CommandCall& call) {
    auto interpreter = call.arg<std::string>("interpreter");
    if (!interpreter) return fail(std::move(interpreter.error()));
    auto run = call.arg<std::string>("run");
    if (!run) return fail(std::move(run.error()));
    auto request = call.arg<Json>("request");
    if (!request) return fail(std::move(request.error()));
    // The path is about to be run as a program and comes from the page, so it must be one already
    // known to the app.
    if (!python::is_known_interpreter(call.app(), *interpreter)) return fail("that Python is not one the app found or you added");
    if (!decision_python::is_known_decision_model(*run, decision_python::decision_model_ids())) return fail(*run + " is not a Tirn model the app runs");
    auto answer = decision_python::decide_with_decision_server(call.app(), call.state<decision_python::TirnPythonState>(), *interpreter, *run, *request);
    if (!answer) return fail(std::move(answer.error()));
    return json_reply(std::move(*answer));
}

// Gives null also when no server was running.
CommandResult tirn_python_stop(CommandCall& call) {
    decision_python::stop_tirn_python(call.state<decision_python::TirnPythonState>());
    return null_reply();
}

}  // namespace quill::commands
