// A shell plugin: answers the page's "plugin:<name>|<command>" calls that
// the permission checker allowed, and may set itself up when the
// application is built (with its value from the configuration's plugin
// settings, null when it has none).
#pragma once

#include <string>
#include <string_view>

#include "core/result.hpp"
#include "shell/invoke.hpp"

namespace shell {

class AppHandle;

class Plugin {
public:
    virtual ~Plugin() = default;
    // The identifier ("fs", "dialog", ...), the part between "plugin:" and "|".
    virtual std::string_view name() const = 0;
    // Runs on the main thread before the setup hook; an error fails the start.
    virtual quill::Status initialize(AppHandle& app, const quill::json::Json& config) {
        (void)app;
        (void)config;
        return {};
    }
    // `command` is the part after "|". False for a command it does not have
    // (the shell answers "Command {key} not found").
    virtual bool invoke(std::string_view command, Invoke& call, AppHandle& app) = 0;
};

}  // namespace shell
