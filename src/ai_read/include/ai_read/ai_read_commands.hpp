// The command through which the page's AI reads a file that the user
// approves in a native dialog: ai_read_file (`path`, optional `locale`),
// replying the file's bytes.
//
// Before any dialog, the application's own files and folders are refused
// with "the AI may not read that file": whatever the page's file scope
// forbids (the back end's files, the vault's secrets, the page's grants)
// and the off-limits folders (~/.ssh, ~/.config, ~/.local, the
// application's folders, ...), tested on the path as given, its canonical
// form and the real path of the handle that is then read.
//
// Thread-safe.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "commands/command.hpp"
#include "core/monotonic_clock.hpp"

namespace quill::ai_read {

// Test seams between the steps of a request.
struct AiReadHooks {
    std::function<void()> after_approval;    // the user said yes; before the read
    std::function<void()> before_open;       // path checks done; before the handle is reopened
    std::function<void()> after_read;        // the read ended (whatever its outcome); lock still held
};

struct AiReadEnv {
    const MonotonicClock* clock = &steady_clock();
    // The window the dialog belongs to (the calling page's); empty: the
    // one the user is in.
    std::string window;
    AiReadHooks hooks;
};

// True when the AI may not read `path` (see above).
bool is_off_limits_to_ai(shell::AppHandle& app, std::string_view path);

// The whole request on the calling thread (a command's task).
Result<Bytes> ai_read(shell::AppHandle& app, const AiReadEnv& env, std::string_view path,
                      std::optional<std::string_view> locale);

}  // namespace quill::ai_read

namespace quill::commands {
CommandResult ai_read_file(CommandCall& call);
}
