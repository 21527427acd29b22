// The clipboard plugin ("clipboard-manager"): the desktop's clipboard
// through GTK, on the main thread (the calls wait for it, up to 5 s).
//
//   read_text {}                   -> the clipboard's text; "the clipboard
//                                     holds no text" when it has none
//   write_text {text, label?}      -> null
//   write_html {html, altText?}    -> null; the HTML as "text/html", and the
//                                     alternative text (or the HTML) as text
//   clear {}                       -> null
//   read_image, write_image, write_secret
//                                  -> "{command} is not supported on this platform"
//
// The permission tables grant none of these to the page today.
// Needs a running GTK main loop. Thread-safe.
#pragma once

#include "shell/plugins/plugin_command.hpp"

namespace shell::plugins {

class ClipboardPlugin : public PluginCommands {
public:
    std::string_view name() const override { return "clipboard-manager"; }
    PluginResult call(const PluginCall& call) override;
};

}  // namespace shell::plugins
