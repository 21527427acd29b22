// The MCP discovery file, "mcp.json" in the application's configuration
// folder: {"port":<port>,"token":"<token>"} with no spaces and no final line
// break, mode 0600. Clients on this computer read the port and the token
// from it. It exists from each start of the server until the next stop or
// the end of the application.
//
// The file is written whole: a temporary beside it (created exclusively,
// never through a link, mode 0600) is renamed over it, so a reader never sees
// half a token and a link planted at the path is replaced, not followed.
//
// Thread-safe (one writer at a time is the server's start sequence).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "shell/app_handle.hpp"

namespace quill::mcp {

// The configuration folder joined with "mcp.json"; none when the folder is
// not known.
std::optional<std::filesystem::path> mcp_discovery_path(const shell::AppHandle& app);

// The file's text.
std::string mcp_discovery_text(std::uint16_t port, std::string_view token);

// Writes the file (creating missing folders); failures are ignored and the
// server then runs without a discovery file.
void write_mcp_discovery(const shell::AppHandle& app, std::uint16_t port, std::string_view token);

// Deletes the file; every failure, a missing file included, is ignored. Only
// the entry itself goes: a link there is removed, not what it points to.
void remove_mcp_discovery(const shell::AppHandle& app);

}  // namespace quill::mcp
