/*
 * Keeps the shell's plugin list, the plugin settings and the persisted file scope, and answers
 * lookups on them. install_plugins builds a whole list on its own and then puts it in place;
 * add_plugin appends to that list, and lookups walk it from the front. One mutex guards the list
 * and the settings, another the persisted scope, so attaching the scope does not hold up plugin
 * lookups. Lookups return raw pointers, while the list keeps shared ownership.
 */
#include "shell/app_core.hpp"

#include "shell/plugins/event_plugin.hpp"
#include "shell/plugins/path_plugin.hpp"
#include "shell/plugins/resources_plugin.hpp"
#include "shell/plugins/store.hpp"

namespace shell {

// Settings that are not a JSON object are replaced by an empty one, because the lookups and
// updates below address them by name.
AppCore::AppCore(CoreOptions options, StateRegistry states)
    : dirs_(std::move(options.dirs)),
      states_(std::move(states)),
      app_info_(std::move(options.app_info)),
      plugin_settings_(options.plugin_settings.is_object() ? std::move(options.plugin_settings)
                                                           : quill::json::Json::object()) {}

void AppCore::install_plugins(std::vector<std::shared_ptr<plugins::PluginCommands>> platform,
                              std::vector<plugins::PluginSpec> registered) {
    // Built without holding mutex_, so a lookup made while a factory runs still sees the previous
    // list.
    std::vector<std::shared_ptr<plugins::PluginCommands>> made;
    made.push_back(std::make_shared<plugins::AppPlugin>(app_info_));
    made.push_back(std::make_shared<plugins::EventPlugin>());
    made.push_back(std::make_shared<plugins::PathPlugin>());
    made.push_back(std::make_shared<plugins::ResourcesPlugin>(resources_));
    for (auto& p : platform) made.push_back(std::move(p));
    // Taken after the platform plugins have joined, so a registered plugin can't use their names
    // either.
    const std::size_t built_in = made.size();
    plugins::PluginHost host{resources_, dirs_};
    for (auto& spec : registered) {
        auto plugin = spec.make(host);
        if (!plugin || plugin->name() != spec.name) quill::panic("plugin " + spec.name + " was not made as registered");
        for (std::size_t i = 0; i < built_in; ++i)
            if (made[i]->name() == spec.name) quill::panic("plugin " + spec.name + " is one of the shell's own");
        made.push_back(std::move(plugin));
    }
    std::lock_guard lock(mutex_);
    // Replaces the whole list. Plugins added earlier through add_plugin are dropped, so this has
    // to run first.
    plugins_ = std::move(made);
}

void AppCore::add_plugin(std::shared_ptr<plugins::PluginCommands> plugin) {
    std::lock_guard lock(mutex_);
    // The check and the append share one lock; otherwise two threads could both pass the check
    // with the same name.
    for (const auto& p : plugins_)
        if (p->name() == plugin->name()) quill::panic("plugin registered twice: " + std::string(plugin->name()));
    plugins_.push_back(std::move(plugin));
}

plugins::PluginCommands* AppCore::plugin(std::string_view name) const {
    std::lock_guard lock(mutex_);
    for (const auto& p : plugins_)
        if (p->name() == name) return p.get();
    return nullptr;
}

plugins::PluginCommands* AppCore::plugin_of_type(std::type_index type) const {
    std::lock_guard lock(mutex_);
    // Compares the object's exact dynamic type, so asking for a base class does not find a plugin
    // of a derived class.
    for (const auto& p : plugins_)
        if (std::type_index(typeid(*p)) == type) return p.get();
    return nullptr;
}

std::vector<plugins::PluginCommands*> AppCore::plugin_list() const {
    std::lock_guard lock(mutex_);
    std::vector<plugins::PluginCommands*> out;
    out.reserve(plugins_.size());
    for (const auto& p : plugins_) out.push_back(p.get());
    return out;
}

quill::Result<std::optional<quill::json::Json>> AppCore::store_value(std::string_view store, std::string_view key) {
    auto* stores = plugin<plugins::StorePlugin>();
    if (!stores) return quill::fail("the key-value store plugin is not registered");
    return stores->value(store, key);
}

quill::json::Json AppCore::plugin_settings(std::string_view name) const {
    std::lock_guard lock(mutex_);
    // An unknown name gives JSON null. The value is copied out, so it stays valid after the lock
    // is released.
    auto it = plugin_settings_.find(std::string(name));
    return it == plugin_settings_.end() ? quill::json::Json(nullptr) : *it;
}

void AppCore::set_plugin_settings(std::string name, quill::json::Json settings) {
    std::lock_guard lock(mutex_);
    plugin_settings_[name] = std::move(settings);
}

quill::Status AppCore::register_persisted_scope() {
    // Held through the attach, so that two callers can't both find the scope unset.
    std::lock_guard lock(persisted_mutex_);
    if (persisted_) return quill::fail("the persisted-scope plugin is registered already");
    if (dirs_.data.empty()) return quill::fail("no data folder for the saved file scope");
    persisted_ = scope::PersistedScope::attach(fs_scope_, dirs_.data / std::string(scope::k_persisted_scope_file));
    return {};
}

// Null until register_persisted_scope has succeeded.
std::shared_ptr<scope::PersistedScope> AppCore::persisted_scope() const {
    std::lock_guard lock(persisted_mutex_);
    return persisted_;
}

}  // namespace shell
