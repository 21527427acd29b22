/*
 * Carries a later launch into the running program in one pass: links to the plugin, the window to
 * the front, then the files through collect_opened_files to the grant, the shared OpenedFiles
 * record and the event.
 */
#include "open_files/second_instance.hpp"

#include <algorithm>

#include "core/log.hpp"
#include "file_scope/file_scope.hpp"
#include "open_files/opened_files.hpp"
#include "shell/plugins/deep_link.hpp"
#include "windows/windows.hpp"

namespace quill::open_files {

void on_second_instance(shell::AppHandle& app, const std::vector<std::string>& args, const std::string& working_dir) {
    if (auto* deep_link = app.plugin<shell::plugins::DeepLinkPlugin>())
        deep_link->handle_launch(app, args);
    windows::show_main_window(app);

    // The size test keeps begin() + 1 in range when the argument list is empty.
    std::vector<std::string> rest(args.size() > 1 ? args.begin() + 1 : args.end(), args.end());
    // Without the launch's own working folder a relative name means nothing
    // here (never this process's folder): it is skipped.
    const std::filesystem::path base(working_dir);
    if (!base.is_absolute()) std::erase_if(rest, [](const std::string& a) { return !a.starts_with('/'); });
    const auto files = collect_opened_files(rest, base);
    if (files.empty()) return;
    // Granted before the event goes out, so the page already has access when it learns the URLs.
    file_scope::grant_opened_files(app, files);
    if (auto* opened = app.try_state<OpenedFiles>()) {
        auto record = opened->record.lock_anyway();
        // After the page has taken the list, an added URL would turn up in a later
        // take_opened_files reply, which has to be empty. The event alone carries it then.
        if (!record->taken)
            for (const auto& url : files)
                if (std::find(record->files.begin(), record->files.end(), url) == record->files.end())
                    record->files.push_back(url);
    }
    if (!app.events().emit_all(k_new_url_event, json::encode(files)))
        log::warn(k_open_files_log, "could not hand opened files to the page: {}",
                  "no window of the application took the event");
}

}  // namespace quill::open_files
