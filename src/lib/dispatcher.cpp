/*
 * Routes a page call to its handler and sends the reply through the call's responder.
 * dispatch_command looks the name up, dispatch decides whether the body must be gathered first,
 * run picks the thread from the row's kind, and run_body turns an exception into an error result
 * that to_reply converts. Once a row is found the call counts as handled, even if the command then
 * fails.
 */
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
        // An exception that got past this point would skip respond(), and the page would get no
        // answer.
        report_current_exception();
        return fail("command " + call.name() + " failed");
    }
}

void run(Kind kind, CommandHandler handler, shell::Invoke& invoke, shell::AppHandle& app) {
    shell::ResponderPtr responder = std::move(invoke.responder);
    CommandCall call(std::move(invoke.command), std::move(invoke.payload), std::move(invoke.headers),
                     std::move(invoke.webview_label), app, std::move(invoke.channel));
    if (kind == Kind::sync) {
        responder->respond(to_reply(run_body(handler, call)));
        return;
    }
    auto task = std::make_shared<CommandCall>(std::move(call));
    Runtime::global().spawn_blocking(
        [handler, task, responder] { responder->respond(to_reply(run_body(handler, *task))); });
}

bool dispatch(const CommandRow& row, shell::Invoke& invoke, shell::AppHandle& app) {
    if (!invoke.payload.arriving() || row.body == Body::arriving) {
        run(row.kind, row.handler, invoke, app);
        return true;
    }
    // The body is read whole first, off the main thread that receives its
    // pieces; a sync command then runs on the main thread as it always does.
    auto held = std::make_shared<shell::Invoke>(std::move(invoke));
    // The row is held by reference, which works because rows live in constant tables; `held` owns
    // the moved call across both thread changes.
    Runtime::global().spawn_blocking([&row, held, &app] {
        // A body that cannot be read whole is answered here, and the handler never runs.
        if (auto whole = gather_body(held->payload); !whole) {
            held->responder->respond(shell::InvokeReply::error_message(whole.error()));
            return;
        }
        if (row.kind == Kind::sync) app.run_on_main_thread([&row, held, &app] { run(row.kind, row.handler, *held, app); });
        else run(row.kind, row.handler, *held, app);
    });
    return true;
}

}  // namespace

shell::InvokeReply to_reply(CommandResult result) {
    if (!result) return shell::InvokeReply::error_message(result.error());
    if (auto* value = std::get_if<Json>(&result->value)) return shell::InvokeReply::of_json(*value);
    if (auto* file = std::get_if<FileBytes>(&result->value)) return shell::InvokeReply::ok_file(std::move(*file));
    // Bytes is taken as the one alternative left; with any other, std::get would throw.
    return shell::InvokeReply::ok_bytes(std::move(std::get<Bytes>(result->value)));
}

bool dispatch_command(shell::Invoke& invoke, shell::AppHandle& app) {
    if (const CommandRow* row = find_command(invoke.command)) return dispatch(*row, invoke, app);
#ifdef QUILLMARK_AUTOMATION
    if (const CommandRow* row = find_test_command(invoke.command)) return dispatch(*row, invoke, app);
#endif
    return false;
}

}  // namespace quill::commands
