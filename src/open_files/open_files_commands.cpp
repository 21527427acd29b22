#include "open_files/open_files_commands.hpp"

#include "open_files/opened_files.hpp"

namespace quill::commands {

CommandResult take_opened_files(CommandCall& call) {
    auto& state = call.state<OpenedFiles>();
    std::vector<std::string> files;
    {
        auto record = state.record.lock_anyway();
        record->taken = true;
        files = std::exchange(record->files, {});
    }
    // Granted for this run, outside the lock. The record of one-run grants
    // (so a later start can take them back) belongs to the file grants.
    for (const auto& url : files)
        if (auto path = file_url_path(url)) call.app().fs_scope().allow_file(*path);
    return json_reply(json::encode(files));
}

}  // namespace quill::commands
