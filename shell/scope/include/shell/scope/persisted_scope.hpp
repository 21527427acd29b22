// The saved file scope, ".persisted-scope" in the application's data folder.
//
// persistent format: never change. Two lists, allowed patterns then
// forbidden patterns, and nothing after them. Each list is a count (u64,
// little-endian) followed by that many entries; an entry is its byte length
// (u64, little-endian) followed by that many bytes of UTF-8, not terminated.
//
// PersistedScope restores the file into the page's scope at start and
// writes the whole scope back after every change, always whole (temporary
// beside the file, fsync, rename), so a crash leaves the old or the new
// scope and never a mix.
//
// Thread-safe.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/private_files.hpp"
#include "shell/scope/pattern_fs_scope.hpp"

namespace shell::scope {

inline constexpr std::string_view k_persisted_scope_file = ".persisted-scope";

std::string encode_persisted_scope(const PatternLists& lists);

// None for anything but exactly two well-formed lists: a short count or
// length, a count larger than the bytes left could hold (checked before
// anything is allocated), a length past the end, invalid UTF-8, or bytes
// after the second list.
std::optional<PatternLists> parse_persisted_scope(std::string_view bytes);

// Writes the file whole (mode 0600).
quill::IoResult<> write_persisted_scope(const std::filesystem::path& file, const PatternLists& lists);

class PersistedScope {
public:
    // Restores `file` into `scope` (a missing file is an empty scope; an
    // unreadable or malformed one is logged and left as it is, and the scope
    // starts empty), then saves after each change. Keep the object alive as
    // long as `scope`; the listener holds only a weak reference to it.
    static std::shared_ptr<PersistedScope> attach(PatternFsScope& scope, std::filesystem::path file);

    // Writes the scope now; the listener calls this.
    quill::IoResult<> save();

    const std::filesystem::path& file() const { return file_; }
    // What attach() restored (empty lists for a missing, unreadable or
    // malformed file).
    const PatternLists& restored() const { return restored_; }

private:
    PersistedScope(PatternFsScope& scope, std::filesystem::path file) : scope_(scope), file_(std::move(file)) {}
    PatternFsScope& scope_;
    const std::filesystem::path file_;
    PatternLists restored_;  // set by attach(), constant afterwards
    std::mutex save_mutex_;  // one writer at a time; the snapshot is taken under it
};

}  // namespace shell::scope
