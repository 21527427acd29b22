/*
 * Answers the page's path commands by lexical work on std::filesystem::path. A command takes its
 * arguments from the payload first, and one that cannot be taken ends the call with its error.
 * Paths go through clean() before they are sent back or before a parent or file name is cut from
 * them.
 */
#include "shell/plugins/path_plugin.hpp"

#include <filesystem>

#include "core/private_files.hpp"

#include "shell/scope/base_dirs.hpp"
#include "shell/scope/scope_path.hpp"

namespace shell::plugins {
namespace fs = std::filesystem;
namespace {

std::string clean(const fs::path& p) {
    // Joining no paths, or normalizing "", therefore replies "." and not an empty string.
    if (p.empty()) return ".";
    return scope::rebuild_path(p.lexically_normal());
}

}  // namespace

PluginResult PathPlugin::call(const PluginCall& c) {
    const std::string_view cmd = c.command;
    auto str = [&](std::string_view key) { return quill::take_arg<std::string>(c.payload, cmd, key); };
    if (cmd == "resolve_directory") {
        auto dir = str("directory");
        if (!dir) return error(dir.error());
        auto rest = quill::take_arg<std::optional<std::string>>(c.payload, cmd, "path");
        if (!rest) return error(rest.error());
        auto base = scope::find_base_dir(scope::base_dirs_for(c.app.dirs()), *dir);
        if (!base) return error("unknown path");
        fs::path out = *base;
        // Appending an absolute path would replace the base folder, so the root is stripped first:
        // "/x" is appended as "x".
        if (*rest && !(*rest)->empty()) out /= fs::path(**rest).relative_path();
        return reply(clean(out));
    }
    if (cmd == "resolve" || cmd == "join") {
        auto parts = quill::take_arg<std::vector<std::string>>(c.payload, cmd, "paths");
        if (!parts) return error(parts.error());
        fs::path out;
        if (cmd == "join") {
            // The first non-empty part keeps its root, later ones lose theirs: "/a", "/b" gives
            // "/a/b".
            for (const auto& p : *parts) out = out.empty() ? fs::path(p) : out / fs::path(p).relative_path();
            return reply(clean(out));
        }
        // For "/a", "/c", "d" this builds "d", then "/c/d", which is absolute, so "/a" is not
        // looked at.
        for (auto it = parts->rbegin(); it != parts->rend(); ++it) {
            out = fs::path(*it) / out;
            if (out.is_absolute()) break;
        }
        if (!out.is_absolute()) {
            std::error_code ec;
            out = fs::current_path(ec) / out;
            if (ec) return error(quill::io_error_text(ec));
        }
        return reply(clean(out));
    }
    static constexpr std::string_view single[] = {"normalize", "dirname", "extname", "basename", "is_absolute"};
    bool mine = false;
    // Checked before "path" is taken, so a foreign command gets not_mine() and not an argument
    // error.
    for (auto s : single) mine |= s == cmd;
    if (!mine) return not_mine();
    auto path = str("path");
    if (!path) return error(path.error());
    const fs::path p(*path);
    if (cmd == "normalize") return reply(clean(p));
    if (cmd == "is_absolute") return reply(p.is_absolute());
    if (cmd == "dirname") {
        const fs::path parent = fs::path(clean(p)).parent_path();
        if (parent.empty()) return error("Couldn't get the parent directory");
        return reply(parent.string());
    }
    const fs::path name = fs::path(clean(p)).filename();
    if (cmd == "extname") {
        const std::string ext = name.extension().string();
        // The extension includes its dot: "a.tar.gz" replies "gz", while "name." yields only "."
        // and fails as if it had none.
        if (ext.size() < 2) return error("Couldn't get the extension of the file");
        return reply(ext.substr(1));
    }
    auto ext = quill::take_arg<std::optional<std::string>>(c.payload, cmd, "ext");
    if (!ext) return error(ext.error());
    std::string base = name.string();
    if (base.empty() || base == "." || base == "..") return error("Couldn't get the basename");
    // The name must be longer than `ext`, so ".txt" with ext ".txt" stays whole; "notes.txt" is
    // cut from 9 to 5 characters.
    if (*ext && !(*ext)->empty() && base.size() > (*ext)->size() && base.ends_with(**ext))
        base.resize(base.size() - (*ext)->size());
    return reply(base);
}

}  // namespace shell::plugins
