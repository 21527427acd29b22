// The file-system plugin, as far as the page's granted commands go:
// create, exists, fstat, mkdir, open, read, read_dir, read_file,
// read_text_file, remove, rename, seek, stat, write, write_file and
// write_text_file. Every other fs command is not answered here (the
// permission tables refuse them before they arrive).
//
// Every path is checked before it is touched (shell/scope/configured_scope.hpp):
// the configured lists of the call's scopes beside the page's run-time
// scope, deny first; a refusal is "forbidden path: {path}". Paths are
// absolute, or relative to a base folder named in options.baseDir ("AppData",
// "Home", ... as the base-folder variables: APPDATA, HOME).
//
// Arguments (JSON unless noted):
//   exists/stat/read_dir/read_file/read_text_file/remove/mkdir/create/open
//     {path, options?}; mkdir and remove take options.recursive, open takes
//     options.read/write/append/truncate/create/createNew (read by default)
//   rename {oldPath, newPath, options?}
//   fstat {rid}, seek {rid, offset, whence: 0 start | 1 current | 2 end},
//   read {rid, len}
//   write {rid, data: [bytes]} or a raw body with header "rid"
//   write_file/write_text_file {path, data, options?} or a raw body with
//     headers "path" (percent-encoded) and "options" (JSON, optional);
//     options.append adds to the end, options.create=false refuses a
//     missing file
// Replies: read_file, read_text_file and read give raw bytes; open and
// create a resource id (closed by "plugin:resources|close"); stat and fstat
// a FileInfo {isFile, isDirectory, isSymlink, size, mtime, atime, birthtime,
// readonly, mode, uid, gid, dev, ino, nlink}; read_dir [{name, isDirectory,
// isFile, isSymlink}]; write the number of bytes written; seek the new offset.
//
// Thread-safe.
#pragma once

#include "shell/plugins/plugin_command.hpp"
#include "shell/plugins/resource_table.hpp"

namespace shell::plugins {

class FsPlugin : public PluginCommands {
public:
    explicit FsPlugin(ResourceTable& resources) : resources_(resources) {}
    std::string_view name() const override { return "fs"; }
    PluginResult call(const PluginCall& call) override;

private:
    ResourceTable& resources_;
};

}  // namespace shell::plugins
