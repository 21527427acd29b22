/*
 * Thin command handlers that check their arguments, pass the work to the window layer and reply
 * null.
 */
#include "windows/window_commands.hpp"

#include "core/log.hpp"
#include "windows/windows.hpp"

namespace quill::commands {

CommandResult set_native_theme(CommandCall& call) {
    // The window is looked up before the argument is read, so a call from outside a window is
    // refused whatever it carries.
    shell::WindowPtr window = call.app().window(call.webview_label());
    if (!window)
        return fail(invalid_args(call.name(), "window",
                                 "the call did not come from the web view of a window of the application"));
    auto dark = call.arg<bool>("dark");
    if (!dark) return fail(dark.error());
    if (auto set = window->set_theme(*dark ? shell::Theme::dark : shell::Theme::light); !set)
        log::warn("quill_mark_lib", "set_native_theme failed: {}", set.error());
    return null_reply();
}

CommandResult close_splashscreen(CommandCall& call) {
    // The qualified name is needed: inside this namespace the plain one finds the command itself.
    quill::windows::close_splashscreen(call.app());
    return null_reply();
}

CommandResult install_token(CommandCall& call) {
    auto candidate = call.arg<std::string>("candidate");
    if (!candidate) return fail(candidate.error());
    return null_reply();
}

}  // namespace quill::commands
