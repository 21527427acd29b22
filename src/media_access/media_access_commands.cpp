/*
 * Reads `path` for the two checks and wraps their results; a bad argument fails the command before
 * a check runs, whereas a folder that is not granted is a normal reply of false.
 */
#include "media_access/media_access_commands.hpp"

#include "media_access/media_access.hpp"

namespace quill::commands {

CommandResult allow_media_file(CommandCall& call) {
    auto path = call.arg<std::string>("path");
    if (!path) return fail(std::move(path.error()));
    return reply_from(quill::media_access::allow_media_file(call.app(), *path));
}

CommandResult folder_sync_granted(CommandCall& call) {
    auto path = call.arg<std::string>("path");
    if (!path) return fail(std::move(path.error()));
    return json_reply(Json(quill::media_access::folder_sync_granted(call.app(), *path)));
}

}  // namespace quill::commands
