/*
 * Keeps the user's own list of interpreters, adding from a folder dialog and removing by path. An
 * addition runs in a fixed order of pick, find, probe and save, so a folder without a working
 * Python never enters the list. Both operations edit the list inside a callback given to the
 * settings update.
 */
#include "added_interpreters.hpp"

#include <algorithm>

#include "job_process/utf8_stream.hpp"
#include "python/interpreter_search.hpp"
#include "python/python_settings.hpp"

namespace quill::python {

Result<std::optional<Interpreter>> add_interpreter(shell::AppHandle& app, const std::string& title,
                                                   std::chrono::milliseconds deadline) {
    shell::OpenDialogOptions ask;
    ask.title = title;
    ask.directory = true;
    auto picked = app.dialogs().pick(ask);
    // A failed dialog is treated like a cancelled one: an empty success, with nothing saved.
    if (!picked || picked->empty()) return std::optional<Interpreter>{};

    auto python = venv_python(picked->front());
    if (!python) return fail("no-python");

    auto probed = probe_interpreter(*python, deadline);
    if (!probed) return fail(probed.error().message());
    Interpreter interpreter = std::move(*probed);
    // The probe leaves this flag false, so it is set here for the returned record.
    interpreter.added = true;

    auto saved = update_python_settings(app, [&](std::vector<std::string>& added) {
        if (std::any_of(added.begin(), added.end(), [&](const std::string& a) { return same_path(a, *python); }))
            return false;
        added.push_back(path_text(*python));
        return true;
    });
    if (!saved) return fail(std::move(saved.error()));
    return std::optional<Interpreter>(std::move(interpreter));
}

Status remove_interpreter(const shell::AppHandle& app, const std::string& path) {
    return update_python_settings(app, [&](std::vector<std::string>& added) {
        // Compares by path components, so "/a//b" also removes an entry stored as "/a/b".
        std::erase_if(added, [&](const std::string& a) { return same_path(a, path); });
        return true;
    });
}

}  // namespace quill::python
