// The process plugin ("process"): the page ends the application.
//
//   exit {code?: i32}   -> null; the run loop ends with `code` (0 when
//                          absent), so the exit sequence runs, then the
//                          process ends with that code
//   restart {}          -> null; the same with code 0, and the program that
//                          ran the loop then starts this executable again
//                          with the same arguments (restart_requested(),
//                          exec_self)
//
// The first exit request of a run wins; a later one changes nothing.
//
// Thread-safe.
#pragma once

#include <atomic>

#include "shell/plugins/plugin_command.hpp"

namespace shell::plugins {

class ProcessPlugin : public PluginCommands {
public:
    std::string_view name() const override { return "process"; }
    PluginResult call(const PluginCall& call) override;

    // A restart was asked for (and the exit it asked for came first).
    bool restart_requested() const { return restart_.load(); }

private:
    std::atomic<bool> exiting_{false};
    std::atomic<bool> restart_{false};
};

}  // namespace shell::plugins
