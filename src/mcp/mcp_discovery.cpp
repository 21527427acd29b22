/*
 * Keeps a small JSON file in the config folder with the running server's port and token. Starting
 * the server writes it and stopping unlinks it; without a config folder both do nothing.
 */
#include "mcp/mcp_discovery.hpp"

#include <unistd.h>

#include <system_error>

#include "core/log.hpp"
#include "core/private_files.hpp"

namespace quill::mcp {
namespace fs = std::filesystem;

std::optional<fs::path> mcp_discovery_path(const shell::AppHandle& app) {
    const fs::path& config = app.dirs().config;
    if (config.empty()) return std::nullopt;
    return config / "mcp.json";
}

std::string mcp_discovery_text(std::uint16_t port, std::string_view token) {
    // Nothing is escaped, so the token must hold no quote, backslash or control character. Port
    // 8080 with token abc gives {"port":8080,"token":"abc"}.
    return "{\"port\":" + std::to_string(port) + ",\"token\":\"" + std::string(token) + "\"}";
}

void write_mcp_discovery(const shell::AppHandle& app, std::uint16_t port, std::string_view token) {
    const auto path = mcp_discovery_path(app);
    if (!path) return;
    std::error_code ec;
    fs::create_directories(path->parent_path(), ec);
    // Mode 0600 because the file holds the token. A failure, also one caused by a missing folder,
    // is logged and the server runs on.
    if (auto r = write_file_atomic(*path, mcp_discovery_text(port, token), 0600); !r)
        log::debug("quill_mark_lib::mcp", "[mcp] discovery file not written: {}", io_error_text(r.error()));
}

void remove_mcp_discovery(const shell::AppHandle& app) {
    if (const auto path = mcp_discovery_path(app)) ::unlink(path->c_str());
}

}  // namespace quill::mcp
