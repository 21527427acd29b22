// Allow and forbid lists kept in memory, on lexically normalised paths; a
// forbidden path is refused whatever allows it. The shell's scope until the
// persisted scope replaces it, and the headless test app's.
//
// Thread-safe.
#pragma once

#include <mutex>
#include <vector>

#include "shell/fs_scope.hpp"

namespace shell {

class MemoryFsScope : public FsScope {
public:
    void allow_file(const std::filesystem::path& path) override;
    void allow_directory(const std::filesystem::path& path, bool recursive) override;
    void forbid_file(const std::filesystem::path& path) override;
    void forbid_directory(const std::filesystem::path& path, bool recursive) override;
    bool is_allowed(const std::filesystem::path& path) const override;
    bool is_forbidden(const std::filesystem::path& path) const override;
    void on_change(Listener listener) override;

private:
    struct Entry {
        std::filesystem::path path;
        bool directory;
        bool recursive;
    };
    static bool covers(const Entry& e, const std::filesystem::path& p);
    void changed();
    mutable std::mutex mutex_;
    std::vector<Entry> allowed_, forbidden_;
    std::vector<Listener> listeners_;
};

}  // namespace shell
