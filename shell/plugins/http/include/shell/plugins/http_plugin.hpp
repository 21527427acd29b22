// The "http" plugin: the page's HTTP client, on libcurl's multi interface
// driven by the async runtime (shell/plugins/http/src/curl_multi.hpp).
//
//   fetch {clientConfig: {method, url, headers: [[name, value]...],
//          data?: base64 text, connectTimeout?: ms, maxRedirections?}}
//        -> rid. The URL is tested against the call's scope first
//           ("url not allowed on the configured scope: {url}"); nothing is
//           sent yet.
//   fetch_send {rid} -> {status, statusText, headers: [[name, value]...],
//          url, rid}: sends the request, follows redirects (each hop tested
//          against the same scope; a refused hop ends the request with the
//          scope's message) and answers once the final reply's head is in.
//   fetch_read_body {rid} -> raw bytes: the next piece of the body (at most
//          held_body_limit: all the plugin holds); an empty reply after the last piece. Waits for data.
//   fetch_cancel {rid} -> null: ends the request wherever it is.
//   fetch_cancel_body {rid} -> null: drops the rest of the body.
//
// What the page cannot do (refused with a message naming the header or
// option): set Host, hop-by-hop headers (Connection, Keep-Alive, TE,
// Trailer, Transfer-Encoding, Upgrade, Proxy-*), Content-Length, or a
// proxy. No proxy of the environment is used and no cookie is stored or
// sent but those the request carries. At most `held_body_limit` bytes of a
// body wait in the plugin: above that the transfer pauses until the page
// reads, so a large body streams in flat memory.
//
// Requests belong to the web view that made them: when its page goes away
// they end. Thread-safe; the waiting commands block the calling thread (the
// shell runs plugin calls on the blocking pool).
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>

#include "shell/plugins/plugin_command.hpp"

namespace shell::plugins {

struct HttpOptions {
    // Body bytes held for the page before the transfer pauses.
    std::size_t held_body_limit = std::size_t{4} << 20;
    // Certificates trusted besides the system's store (tests' own CA).
    std::optional<std::filesystem::path> extra_ca_file;
};

class HttpPlugin : public PluginCommands {
public:
    explicit HttpPlugin(HttpOptions options = {});
    ~HttpPlugin() override;  // ends every request

    std::string_view name() const override { return "http"; }
    PluginResult call(const PluginCall& call) override;
    void page_gone(std::string_view webview_label) override;

    // Requests the plugin holds (sent or not, body not yet read to its end).
    std::size_t open_requests() const;

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace shell::plugins
