// The command side of a shell plugin: the shell's IPC bridge, after the
// permission check, hands a "plugin:<name>|<command>" call to the plugin
// named <name> with the scopes the check granted.
//
// A plugin answers with a reply, an error message, or none when the command
// is not one of its own; the shell then answers the page that the command
// does not exist.
//
// The shell builds the plugins it is given as PluginSpecs when it builds
// the application, handing each the PluginHost: the resource table that the
// page's plugins share (ids closed by "plugin:resources|close") and the
// application's folders.
//
// Thread-safety is each plugin's to state.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/ipc_args.hpp"
#include "core/result.hpp"
#include "core/strict_json.hpp"
#include "shell/acl.hpp"
#include "shell/app_handle.hpp"
#include "shell/channel.hpp"
#include "shell/plugins/resource_table.hpp"

namespace shell::plugins {

using Json = quill::json::Json;
using Reply = std::variant<Json, quill::Bytes>;
using PluginResult = std::optional<quill::Result<Reply>>;
using Headers = std::map<std::string, std::string, std::less<>>;  // lower-case names

struct PluginCall {
    std::string_view command;          // the part after "|": "read_file"
    const quill::IpcPayload& payload;  // the page's arguments (JSON, or raw bytes)
    const Headers& headers;            // the request's headers (options of a raw-bytes call)
    AppHandle& app;
    const GrantedScopes& scopes;       // command scopes, then the plugin's global scope
    std::string_view window_label = {};  // the calling window ("main")
    // Channels towards the calling web view ("__CHANNEL__:<id>" arguments);
    // empty where the caller has none.
    std::function<ChannelPtr(std::uint32_t id)> channel = {};

    // The channel named by the argument `key`; fails when the argument is
    // not a channel or the call has none.
    quill::Result<ChannelPtr> channel_arg(std::string_view key) const {
        auto id = quill::take_channel_arg(payload, command, key);
        if (!id) return quill::fail(std::move(id.error()));
        if (!channel) return quill::fail(std::string(command) + ": no channel can reach the page");
        return channel(*id);
    }

    // The window the optional argument `key` names, else the calling one.
    quill::Result<std::string> window_arg(std::string_view key) const {
        auto label = quill::take_arg<std::optional<std::string>>(payload, command, key);
        if (!label) return quill::fail(std::move(label.error()));
        return label->value_or(std::string(window_label));
    }
};

class PluginCommands {
public:
    virtual ~PluginCommands() = default;
    virtual std::string_view name() const = 0;
    virtual PluginResult call(const PluginCall& call) = 0;
    // The page of this web view went away (it navigated, reloaded, or its
    // window is gone): whatever the plugin keeps running for it ends. Called
    // on the main thread; must not block.
    virtual void page_gone(std::string_view /*webview_label*/) {}
};

struct PluginHost {
    ResourceTable& resources;
    const quill::AppDirs& dirs;
};

// A plugin as the builder registers it: its name, and how the shell makes
// it when the application is built.
struct PluginSpec {
    std::string name;
    std::function<std::shared_ptr<PluginCommands>(PluginHost& host)> make;
};

// A plugin made before the application: the same instance every time.
inline PluginSpec existing_plugin(std::shared_ptr<PluginCommands> plugin) {
    std::string name(plugin->name());
    return {std::move(name), [plugin = std::move(plugin)](PluginHost&) { return plugin; }};
}

// "{command} is only available on {platforms}": a granted command whose
// platform this machine is not.
inline std::string platform_only(std::string_view command, std::string_view platforms) {
    return std::string(command) + " is only available on " + std::string(platforms);
}

// Helpers for plugin bodies.
// Built in place: no temporary variant to move (which also keeps GCC's
// uninitialised-use warning quiet under the sanitizers).
inline PluginResult reply(Json value) {
    return PluginResult(std::in_place, std::in_place, std::in_place_index<0>, std::move(value));
}
inline PluginResult reply_bytes(quill::Bytes bytes) {
    return PluginResult(std::in_place, std::in_place, std::in_place_index<1>, std::move(bytes));
}
inline PluginResult error(std::string message) { return quill::Result<Reply>(quill::fail(std::move(message))); }
inline PluginResult not_mine() { return std::nullopt; }

}  // namespace shell::plugins
