/*
 * Takes a companion file from the request body and its destination from two headers, then writes
 * it beside the named video. The request passes through size limits, header decoding, the target
 * rules and the page's forbidden paths before the folder is opened. From then on the open
 * descriptor, not the path, identifies the folder. The reply carries the name really used, which
 * can differ from the requested one when that was taken.
 */
#include "publish_beside/publish_commands.hpp"

#include <fcntl.h>

#include <cerrno>
#include <system_error>

#include "core/io_result.hpp"
#include "core/private_files.hpp"
#include "core/unique_fd.hpp"
#include "file_scope/file_scope.hpp"
#include "publish_beside/header_text.hpp"
#include "publish_beside/publish_target.hpp"

namespace quill::publish_beside {
namespace fs = std::filesystem;

commands::CommandResult publish_write_beside_with(commands::CommandCall& call, const PublishHooks& hooks) {
    auto body = call.take_body("expected the file's bytes");
    if (!body) return fail(std::move(body.error()));
    if (body->empty() || body->size() > k_max_companion_bytes) return fail("that file is empty or too large");
    auto video = header_text(call, "x-video");
    if (!video) return fail(std::move(video.error()));
    auto name = header_text(call, "x-name");
    if (!name) return fail(std::move(name.error()));
    auto target = check_publish_target(call.app(), *video, *name);
    if (!target) return fail(std::move(target.error()));
    // Checks the path as resolved so far, which refuses a forbidden target before its folder is
    // even opened.
    if (file_scope::is_off_limits_to_page(call.app(), (target->folder / target->name).native()))
        return fail("the page may not write there");
    if (hooks.before_pin) hooks.before_pin();

    // The folder as it is now; the file is created relative to it, so a
    // link swapped in for it later cannot redirect the write.
    UniqueFd folder(::open(target->folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder) return fail("could not write the file: " + errno_text());
    std::error_code ec;
    // Asks the kernel where the opened folder really lies, because the path may have changed its
    // meaning since the first check. If this cannot be read, the write is refused.
    const fs::path real = fs::read_symlink("/proc/self/fd/" + std::to_string(folder.get()), ec);
    if (ec || file_scope::is_off_limits_to_page(call.app(), (real / target->name).native()))
        return fail("the page may not write there");

    auto used = write_under_free_name(folder.get(), target->name, *body, hooks.write);
    if (!used) return fail(std::move(used.error()));
    return commands::json_reply(commands::Json(std::move(*used)));
}

}  // namespace quill::publish_beside

namespace quill::commands {
CommandResult publish_write_beside(CommandCall& call) { return publish_beside::publish_write_beside_with(call, {}); }
}  // namespace quill::commands
