// The share-sheet plugin ("sharesheet"). The desktop has no share sheet, so
//   can_share {}      -> false
//   share {data?}     -> "sharing is not supported on this platform"
//   cleanup {}        -> null (nothing was kept for a share)
// Thread-safe.
#pragma once

#include "shell/plugins/plugin_command.hpp"

namespace shell::plugins {

class SharesheetPlugin : public PluginCommands {
public:
    std::string_view name() const override { return "sharesheet"; }
    PluginResult call(const PluginCall& call) override;
};

}  // namespace shell::plugins
