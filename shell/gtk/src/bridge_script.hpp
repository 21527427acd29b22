// The page side of the IPC bridge, injected into the application's top-frame
// pages only. It holds the per-run invoke key in a closure and defines
// window.__QUILL__: invoke(command, args, {headers}), Channel, listen and
// unlisten, plus the two entry points the shell calls (_c: a channel
// message, _e: an event). A call's channel messages are handed to their
// handler in sequence order, and the call settles only after the messages
// the reply counts have been handed over.
#pragma once

#include <string>
#include <string_view>

namespace shell::gtk {

std::string bridge_script(std::string_view invoke_key);

}  // namespace shell::gtk
