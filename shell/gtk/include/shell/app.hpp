// The application shell: a builder that collects what the application
// registers (managed states in order, URI schemes, window-event listeners,
// plugins, the command handler, the setup hook), and the application it
// builds on GTK 3 + WebKitGTK from a configuration context.
//
// Building creates the configured windows; run() owns the calling (main)
// thread until the loop ends: it runs the setup hook once when the loop is
// ready (an error there fails the start), calls the run-event callback with
// the exit event after the loop has ended, and returns the exit code.
//
// Builder and build() are used on the main thread only; the App's handle
// may be used from any thread (see AppHandle).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "shell/app_handle.hpp"
#include "shell/config.hpp"
#include "shell/invoke.hpp"
#include "shell/plugins/plugin_command.hpp"
#include "shell/scheme.hpp"
#include "shell/state.hpp"
#include "shell/window.hpp"

namespace shell {

struct RunEvent {
    enum class Kind { ready, exit };
    Kind kind;
    int exit_code = 0;  // exit
};

using SetupHook = std::function<quill::Status(AppHandle& app)>;
using RunEventCallback = std::function<void(AppHandle& app, const RunEvent& event)>;
using WindowEventListener = std::function<void(AppHandle& app, const WindowEvent& event)>;

struct RunOptions {
    // Test builds: accept a WebDriver session (automation mode). No
    // single-instance name is claimed then, unless the next member says so.
    bool automation = false;
    bool automation_single_instance = false;
    // The launch's arguments, program path first: a later launch hands them
    // to the running one (single-instance plugin).
    std::vector<std::string> args;
};

class App;

class Builder {
public:
    Builder();
    ~Builder();
    Builder(Builder&&) noexcept;
    Builder& operator=(Builder&&) noexcept;

    // One value per type; a second registration is a fatal fault.
    template <class T>
    Builder& manage(std::shared_ptr<T> value) {
        states().manage(std::move(value));
        return *this;
    }
    // Registered as secure and CORS-enabled.
    Builder& register_scheme(std::string scheme, SchemeHandler handler);
    // Sees the events of every window.
    Builder& on_window_event(WindowEventListener listener);
    // Answers the "plugin:<name>|..." calls the permission checker allows;
    // they run on the blocking pool. Plugins are asked in registration
    // order, after the shell's built-in ones (app, event, path, resources,
    // window); a second plugin of the same name is a fatal fault.
    Builder& plugin(std::shared_ptr<plugins::PluginCommands> plugin);
    // The same for a plugin the shell makes when it builds the application
    // (shell/standard_plugins.hpp: the store, file-system and dialog plugins).
    Builder& plugin(plugins::PluginSpec spec);
    Builder& invoke_handler(CommandHandler handler);
    Builder& setup(SetupHook hook);

    StateRegistry& states();
    const StateRegistry& states() const;
    std::vector<std::string> plugin_names() const;
    std::vector<std::string> scheme_names() const;

    // Creates the windows of the configuration. Fails when the display or
    // the web view cannot be set up.
    quill::Result<std::unique_ptr<App>> build(Context context, RunOptions options = {}) &&;

private:
    friend class App;
    struct Parts;
    std::unique_ptr<Parts> parts_;
};

class App {
public:
    // On the main thread. The page's calls are refused from now on ("the
    // application is closing"), the dialogs shown end as cancelled, the
    // plugins end what they run for the pages, and the calls under way are
    // waited for with the loop turning (10 s at most) before anything is
    // freed. Should a call still run after that, the application's state is
    // left in place rather than freed under it (logged).
    ~App();
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    AppHandle& handle();
    // Runs the loop; returns the exit code (the code given to exit(), 0 when
    // the last window closed, 1 when the setup hook failed). A launch that
    // found a running instance hands its arguments over and returns that
    // instance's answer (0) at once: no setup hook, no run event.
    int run(RunEventCallback on_event);
    // This launch hands over to a running instance (known after build()).
    bool hands_over() const;

    struct Impl;

private:
    friend class Builder;
    explicit App(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace shell
