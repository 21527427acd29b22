// The deep-link plugin: the application's URL schemes (its settings,
// {"desktop": {"schemes": ["quillmark"]}}) registered with the desktop, and
// the links a launch carries. Links of the first launch are the current
// ones; a later launch's links (handed over by the single-instance plugin)
// replace them and go to every window as "deep-link://new-url" with a JSON
// array of the URL texts.
//
// Page commands ("plugin:deep-link|<command>"):
//   get_current                -> [url, ...] or null when no launch carried a link
//   is_registered {protocol}   -> bool
//   register {protocol}        -> null
//   unregister {protocol}      -> null
// register, unregister and is_registered take only the configured schemes
// ("the scheme {protocol} is not one of the application's"), so the page
// cannot make the program the handler of another scheme.
//
// Thread-safe.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "shell/plugins/desktop_handler.hpp"
#include "shell/plugins/plugin_command.hpp"

namespace shell::plugins {

inline constexpr std::string_view k_deep_link_plugin = "deep-link";
inline constexpr std::string_view k_deep_link_event = "deep-link://new-url";

// The schemes of the settings' "desktop" member (a list of texts, or one
// text); none when it has none.
std::vector<std::string> desktop_schemes(const Json& settings);

// The arguments that are URLs of one of `schemes` (compared without case),
// in order.
std::vector<std::string> deep_links(const std::vector<std::string>& args, const std::vector<std::string>& schemes);

struct DeepLinkOptions {
    std::string desktop_id;  // "<identifier>-handler.desktop"
    std::string app_name;
    // The first launch's arguments, program path first.
    std::vector<std::string> launch_args;
    // Empty: user_applications_dir() at each registration.
    std::filesystem::path applications_dir;
    // Empty: this process's executable.
    std::filesystem::path program;
};

class DeepLinkPlugin final : public PluginCommands {
public:
    explicit DeepLinkPlugin(DeepLinkOptions options);
    std::string_view name() const override { return k_deep_link_plugin; }
    PluginResult call(const PluginCall& call) override;

    // What registering every configured scheme with the desktop takes: plain
    // values, so the (blocking) registration can run on another thread
    // without the application. Fails when no applications folder or no
    // program path can be found.
    struct Registration {
        DesktopHandler handler;
        std::vector<std::string> schemes;  // empty: nothing to register
    };
    quill::Result<Registration> registration(AppHandle& app) const;
    // registration(), then register_schemes() (nothing without schemes).
    quill::Status register_all(AppHandle& app);

    // A later launch's arguments (program path first): its links become the
    // current ones and go to every window. False when it carried none or
    // the event could not be delivered.
    bool handle_launch(AppHandle& app, const std::vector<std::string>& args);

    std::optional<std::vector<std::string>> current(AppHandle& app);

private:
    quill::Result<DesktopHandler> handler() const;
    std::vector<std::string> schemes(AppHandle& app) const;

    const DeepLinkOptions options_;
    std::mutex mutex_;
    std::optional<std::vector<std::string>> current_;  // guarded by mutex_; none: the first launch's
};

}  // namespace shell::plugins
