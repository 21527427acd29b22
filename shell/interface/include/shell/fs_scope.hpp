// A file-system scope: which paths the page may reach through the shell's
// file plugins (or its media scheme). Allow and forbid lists; a forbidden
// path is refused whatever allows it.
//
// The shell's scope (shell/scope/pattern_fs_scope.hpp, also the headless
// test double's) resolves a path before it tests it: a link to its target,
// an existing path to its canonical form, a missing one through its
// existing ancestors; a path it cannot resolve is not allowed and counts as
// forbidden.
//
// Thread-safe.
#pragma once

#include <filesystem>
#include <functional>

namespace shell {

class FsScope {
public:
    virtual ~FsScope() = default;
    virtual void allow_file(const std::filesystem::path& path) = 0;
    // A recursive grant covers everything below; a plain one the folder's
    // direct entries. Both keep the folder path itself as granted.
    virtual void allow_directory(const std::filesystem::path& path, bool recursive) = 0;
    virtual void forbid_file(const std::filesystem::path& path) = 0;
    virtual void forbid_directory(const std::filesystem::path& path, bool recursive) = 0;

    // Allowed and not forbidden.
    virtual bool is_allowed(const std::filesystem::path& path) const = 0;
    virtual bool is_forbidden(const std::filesystem::path& path) const = 0;

    // Called after every change of the lists (on the changing thread).
    using Listener = std::function<void()>;
    virtual void on_change(Listener listener) = 0;
};

}  // namespace shell
