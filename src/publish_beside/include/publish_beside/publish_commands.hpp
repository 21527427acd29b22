// The command that writes a companion file (captions, a still picture)
// beside a published video: publish_write_beside (raw body: the file's
// bytes, 1 byte to 64 MiB; headers x-video and x-name), replying the name
// under which the file was written.
//
// The video's folder is opened once the checks have passed, its real path
// is checked again against the page's forbids, and the file is created
// relative to that open folder, so a folder swapped for a link in between
// cannot redirect the write.
//
// Thread-safe.
#pragma once

#include <cstddef>

#include "commands/command.hpp"
#include "publish_beside/free_name.hpp"

namespace quill::publish_beside {

inline constexpr std::size_t k_max_companion_bytes = 67'108'864;

// Test seam: runs after the checks, before the folder is opened.
struct PublishHooks {
    std::function<void()> before_pin;
    WriteHooks write;
};

commands::CommandResult publish_write_beside_with(commands::CommandCall& call, const PublishHooks& hooks);

}  // namespace quill::publish_beside

namespace quill::commands {
CommandResult publish_write_beside(CommandCall& call);
}
