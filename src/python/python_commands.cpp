/*
 * Answers the scan, add and remove commands for interpreters. The scan reads python.json afresh
 * and encodes a new report; the other two take one text argument and pass on the outcome of the
 * function they call.
 */
#include "python/python_commands.hpp"

#include "added_interpreters.hpp"
#include "python/python_settings.hpp"
#include "python/scan.hpp"

namespace quill::commands {

CommandResult python_scan(CommandCall& call) {
    const auto added = python::load_python_settings(call.app());
    // An exception from the scan or the encoding becomes a failed reply here.
    try {
        return json_reply(json::encode(python::scan_interpreters(added)));
    } catch (const std::exception& e) {  // the background work broke down
        return fail(e.what());
    }
}

CommandResult python_add(CommandCall& call) {
    auto title = call.arg<std::string>("title");
    if (!title) return fail(std::move(title.error()));
    return reply_from(python::add_interpreter(call.app(), *title));
}

CommandResult python_remove(CommandCall& call) {
    auto path = call.arg<std::string>("path");
    if (!path) return fail(std::move(path.error()));
    return reply_from(python::remove_interpreter(call.app(), *path));
}

}  // namespace quill::commands
