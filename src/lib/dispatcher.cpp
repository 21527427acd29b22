#include "lib/dispatcher.hpp"

#include "core/panic.hpp"
#include "core/runtime.hpp"
#include "lib/catalogue.hpp"
#ifdef QUILLMARK_AUTOMATION
#include "test_commands.hpp"
#endif

namespace quill::commands {
namespace {

CommandResult run_body(CommandHandler handler, CommandCall& call) {
    try {
        return handler(call);
    } catch (...) {
        report_current_exception();
        return fail("command " + call.name() + " failed");
    }
}

bool dispatch(Kind kind, CommandHandler handler, shell::Invoke& invoke, shell::AppHandle& app) {
    shell::ResponderPtr responder = std::move(invoke.responder);
    CommandCall call(std::move(invoke.command), std::move(invoke.payload), std::move(invoke.headers),
                     std::move(invoke.webview_label), app, std::move(invoke.channel));
    if (kind == Kind::sync) {
        responder->respond(to_reply(run_body(handler, call)));
        return true;
    }
    auto task = std::make_shared<CommandCall>(std::move(call));
    Runtime::global().spawn_blocking(
        [handler, task, responder] { responder->respond(to_reply(run_body(handler, *task))); });
    return true;
}

}  // namespace

shell::InvokeReply to_reply(CommandResult result) {
    if (!result) return shell::InvokeReply::error_message(result.error());
    if (auto* value = std::get_if<Json>(&result->value)) return shell::InvokeReply::of_json(*value);
    if (auto* file = std::get_if<FileBytes>(&result->value)) return shell::InvokeReply::ok_file(std::move(*file));
    return shell::InvokeReply::ok_bytes(std::move(std::get<Bytes>(result->value)));
}

bool dispatch_command(shell::Invoke& invoke, shell::AppHandle& app) {
    if (const CommandRow* row = find_command(invoke.command)) return dispatch(row->kind, row->handler, invoke, app);
#ifdef QUILLMARK_AUTOMATION
    if (const CommandRow* row = find_test_command(invoke.command)) return dispatch(row->kind, row->handler, invoke, app);
#endif
    return false;
}

}  // namespace quill::commands
