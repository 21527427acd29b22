// The updater plugin ("plugin:updater|<command>"): the page checks the
// release feed for a newer version, downloads its package and installs it.
//
// Settings (the configuration's "updater" value): "endpoints", the feed URLs
// tried in order (https only), and "pubkey", the release key: a minisign
// public-key file in Base64.
//
//   check -> null when the feed has no newer version than the application's,
//            else {rid, currentVersion, version, date, body, rawJson}; `rid`
//            names the update for the commands below (and
//            "plugin:resources|close").
//            Refused before any request when the configured key is one that
//            cannot verify a signature (the placeholder of a build without
//            the maker's key).
//   download {rid, onEvent} -> null once the package is in a private file
//            (0600) in the cache folder; onEvent receives
//            {event: "Started", data: {contentLength}} (null when the
//            server does not say), {event: "Progress", data: {chunkLength}}
//            for each piece, {event: "Finished"}.
//   install {rid} -> null. Verifies the downloaded package against the
//            key first (the key ids must match, the package's and the
//            trusted comment's signatures must hold, and the trusted
//            comment must name the package's file and the feed's version,
//            newer than the running one: signed_release.hpp); then, when the
//            application runs from an AppImage (APPIMAGE names it), replaces
//            that file whole. Any other installation is refused with "this
//            installation cannot update itself; install the new version
//            with your package manager". The package is removed whether
//            installing succeeds or not; a failure leaves the installed file
//            as it was.
//   download_and_install {rid, onEvent} -> both.
//
// Every request goes over HTTPS through the given resolver, with no proxy;
// a redirect to any other scheme is refused.
//
// Thread-safe; one download or install per update at a time.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "net/ip_address.hpp"
#include "shell/plugins/plugin_command.hpp"

namespace shell::plugins {

struct UpdaterOptions {
    std::string current_version;
    // Addresses of a host name (required).
    std::function<quill::Result<std::vector<quill::net::IpAddress>>(const std::string& host)> resolve;
    std::optional<std::filesystem::path> ca_file;  // instead of the system's store (tests)
    std::chrono::milliseconds connect_timeout{30'000};
    std::chrono::milliseconds header_timeout{60'000};
    std::chrono::milliseconds stall_limit{60'000};
    std::size_t max_feed_bytes = 1 << 20;
    std::string user_agent;  // the application names itself
};

inline constexpr std::string_view k_cannot_update_itself =
    "this installation cannot update itself; install the new version with your package manager";

class UpdaterPlugin : public PluginCommands {
public:
    UpdaterPlugin(ResourceTable& resources, UpdaterOptions options);
    std::string_view name() const override { return "updater"; }
    PluginResult call(const PluginCall& call) override;

private:
    PluginResult check(const PluginCall& call);
    PluginResult download(const PluginCall& call, bool then_install);
    PluginResult install(const PluginCall& call);

    ResourceTable& resources_;
    const UpdaterOptions options_;
};

// The plugin as the builder registers it, over the shell's resource table.
PluginSpec updater_plugin(UpdaterOptions options);

}  // namespace shell::plugins
