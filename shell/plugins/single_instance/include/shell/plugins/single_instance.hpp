// The single-instance plugin: with it registered, the shell claims the
// application identifier as a unique name on the session bus. A later
// launch of the program finds the running one there, hands it its
// arguments (program path first) and working folder, and exits with code
// 0; the running process calls the callback on its main thread.
//
// Without a session bus, or in automation mode, no name is claimed and
// every launch runs on its own. The page has no commands of this plugin.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "shell/plugins/plugin_command.hpp"

namespace shell::plugins {

inline constexpr std::string_view k_single_instance_plugin = "single-instance";

using SecondInstanceCallback =
    std::function<void(AppHandle& app, const std::vector<std::string>& args, const std::string& working_dir)>;

class SingleInstancePlugin final : public PluginCommands {
public:
    explicit SingleInstancePlugin(SecondInstanceCallback callback) : callback_(std::move(callback)) {}
    std::string_view name() const override { return k_single_instance_plugin; }
    PluginResult call(const PluginCall&) override { return not_mine(); }

    void second_instance(AppHandle& app, const std::vector<std::string>& args, const std::string& working_dir) const {
        if (callback_) callback_(app, args, working_dir);
    }

private:
    const SecondInstanceCallback callback_;
};

}  // namespace shell::plugins
