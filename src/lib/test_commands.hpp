// Commands that exist only in test builds (QUILLMARK_AUTOMATION), for the
// end-to-end tests and the IPC benchmark; they are tested after the 128
// commands of the catalogue and never reach a release build.
//   test_sink     raw body          -> {"bytes": <length>}
//   test_digest   raw body, read as it arrives (header "x-test-pause-ms":
//                 a wait after each read of at most 1 MiB)
//                                   -> {"bytes": <length>, "sha256": <hex>}
//   test_digest_whole  the same, a sync command that gets its body whole
//   test_bytes    {"size": n}       -> n raw bytes (0, 1, 2, ... mod 256)
//   test_channel  {"count": n, "onEvent": channel} -> n messages {"n": i},
//                 then the reply n
//   test_catalogue               -> [[name, "S" | "A"], ...] in table order
//   test_emit     {"event", "payload", "target"?} -> whether the event was
//                 handed to every window (or to the web view `target`)
//   test_drop_files {"window", "paths"} -> null, once the window-event
//                 listeners have seen `paths` dropped on `window` (a drop
//                 that a WebDriver session cannot make)
//   test_stream_fail_events {"count": n} -> null; the next n
//                 "quillstream-range" events count as undelivered (503)
#pragma once

#include "lib/catalogue.hpp"

namespace quill::commands {

const CommandRow* find_test_command(std::string_view name);

}  // namespace quill::commands
