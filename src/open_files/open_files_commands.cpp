#include "open_files/open_files_commands.hpp"

#include "file_scope/file_scope.hpp"
#include "open_files/opened_files.hpp"

namespace quill::commands {

CommandResult take_opened_files(CommandCall& call) {
    auto& state = call.state<open_files::OpenedFiles>();
    std::vector<std::string> files;
    {
        auto record = state.record.lock_anyway();
        record->taken = true;
        files = std::exchange(record->files, {});
    }
    // Granted for this run (and noted, so the next start takes them back),
    // outside the lock.
    file_scope::grant_opened_files(call.app(), files);
    return json_reply(json::encode(files));
}

}  // namespace quill::commands
