// The display-free part of the shell's application object, shared by the
// GTK application and the headless test double: the managed states, the
// page's file scope and the asset scope (glob patterns, deny first), the
// persisted scope, the resource table, the plugins (the shell's built-in
// ones, the platform's, then the registered ones in their order) and the
// stores the back end reads. What is left to a subclass is the display:
// windows, dialogs, event delivery, the tray, menus and the main thread.
//
// Plugins and states are set while the application is built; lookups are
// thread-safe afterwards. The scopes are thread-safe.
#pragma once

#include <memory>
#include <mutex>
#include <string_view>
#include <typeindex>
#include <vector>

#include "shell/app_handle.hpp"
#include "shell/plugins/app_plugin.hpp"
#include "shell/plugins/plugin_command.hpp"
#include "shell/plugins/resource_table.hpp"
#include "shell/scope/pattern_fs_scope.hpp"
#include "shell/scope/persisted_scope.hpp"

namespace shell {

// The version of this shell ("plugin:app|shell_version").
inline constexpr std::string_view k_shell_version = "0.4.0";

struct CoreOptions {
    quill::AppDirs dirs;
    // The configuration's plugin settings: plugin name to its value.
    quill::json::Json plugin_settings = quill::json::Json::object();
    // What the app plugin answers.
    plugins::AppInfo app_info;
};

class AppCore : public AppHandle {
public:
    FsScope& fs_scope() override { return fs_scope_; }
    FsScope& asset_scope() override { return asset_scope_; }
    const quill::AppDirs& dirs() const override { return dirs_; }
    quill::Result<std::optional<quill::json::Json>> store_value(std::string_view store,
                                                                std::string_view key) override;
    const StateRegistry& states() const override { return states_; }
    using AppHandle::plugin;  // plugin<T>()
    plugins::PluginCommands* plugin(std::string_view name) const override;
    quill::json::Json plugin_settings(std::string_view name) const override;
    quill::Status register_persisted_scope() override;

    // The scopes as the shell keeps them.
    scope::PatternFsScope& page_scope() { return fs_scope_; }
    scope::PatternFsScope& asset_patterns() { return asset_scope_; }
    // The saved scope once register_persisted_scope() attached it, else null.
    std::shared_ptr<scope::PersistedScope> persisted_scope() const;
    plugins::ResourceTable& resources() { return resources_; }
    // Every plugin in the order calls are routed to them.
    std::vector<plugins::PluginCommands*> plugin_list() const;

protected:
    AppCore(CoreOptions options, StateRegistry states);

    // The shell's display-free built-in plugins (app, event, path,
    // resources), then `platform`'s, then the registered specs, made over the
    // resource table and the folders. A spec that makes no plugin or one of
    // another name, or that names a built-in one, is a fatal fault.
    void install_plugins(std::vector<std::shared_ptr<plugins::PluginCommands>> platform,
                         std::vector<plugins::PluginSpec> registered);
    // One more plugin, after those installed (the headless double adds them
    // one by one); a second plugin of the same name is a fatal fault.
    void add_plugin(std::shared_ptr<plugins::PluginCommands> plugin);
    StateRegistry& mutable_states() { return states_; }
    void set_dirs(const quill::AppDirs& dirs) { dirs_ = dirs; }
    void set_plugin_settings(std::string name, quill::json::Json settings);

private:
    plugins::PluginCommands* plugin_of_type(std::type_index type) const override;

    quill::AppDirs dirs_;
    StateRegistry states_;
    scope::PatternFsScope fs_scope_, asset_scope_;
    plugins::ResourceTable resources_;
    plugins::AppInfo app_info_;

    mutable std::mutex mutex_;
    quill::json::Json plugin_settings_;                           // guarded by mutex_
    std::vector<std::shared_ptr<plugins::PluginCommands>> plugins_;  // guarded by mutex_
    // Held while the saved scope is restored (its listeners may use the
    // plugins); taken before mutex_ when both are.
    mutable std::mutex persisted_mutex_;
    std::shared_ptr<scope::PersistedScope> persisted_;  // guarded by persisted_mutex_
};

}  // namespace shell
