// The page's answer to a "quillstream-range" ask.
//
//   stream_reply  (state; raw body; headers "x-stream-id", "x-stream-status",
//                  "x-stream-content-type", "x-stream-content-range") -> null
//
// Fails with "missing x-stream-id" when that header is absent or not an
// unsigned decimal (the request stays parked). An id that is not parked
// replies null and answers nothing. The raw body becomes the response body
// (a JSON body sends none). Synchronous: runs on the main thread and only
// moves bytes.
#pragma once

#include "commands/command.hpp"

namespace quill::commands {

CommandResult stream_reply(CommandCall& call);

}  // namespace quill::commands
