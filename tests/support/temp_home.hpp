// A temporary home for tests that touch the user's folders: a fresh folder
// with HOME and the XDG data, configuration and cache variables pointed
// inside it, all restored (and the folder removed) at the end.
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "core/app_dirs.hpp"
#include "temp_folder.hpp"

namespace quill::testing {

class TempHome {
public:
    // The home reached through a link, as with a home folder on another
    // volume: HOME (and the XDG variables) name "<root>/home", a link to
    // the real folder "<root>/volume/ann".
    struct BehindLink {};

    TempHome() {
        real_home_ = home_ = root_ / "home";
        std::filesystem::create_directories(home_);
        set_variables();
    }
    explicit TempHome(BehindLink) {
        home_ = root_ / "home";
        real_home_ = root_ / "volume" / "ann";
        std::filesystem::create_directories(real_home_);
        std::filesystem::create_directory_symlink(real_home_, home_);
        set_variables();
    }
    ~TempHome() {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->second) ::setenv(it->first.c_str(), it->second->c_str(), 1);
            else ::unsetenv(it->first.c_str());
        }
    }
    TempHome(const TempHome&) = delete;
    TempHome& operator=(const TempHome&) = delete;

    const std::filesystem::path& root() const { return root_.path(); }
    const std::filesystem::path& home() const { return home_; }
    // The home's real folder: home() itself unless it is behind a link.
    const std::filesystem::path& real_home() const { return real_home_; }
    AppDirs dirs(std::string_view id = "app.quillmark.test") const { return *app_dirs(id); }

    // Writes a file (and its folders).
    static std::filesystem::path write(const std::filesystem::path& path, std::string_view text = "x") {
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }

private:
    void set_variables() {
        set("HOME", home_);
        set("XDG_DATA_HOME", home_ / ".local/share");
        set("XDG_CONFIG_HOME", home_ / ".config");
        set("XDG_CACHE_HOME", home_ / ".cache");
    }
    void set(const char* name, const std::filesystem::path& value) {
        const char* old = std::getenv(name);
        saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        ::setenv(name, value.c_str(), 1);
    }

    TempFolder root_{"quill-home"};  // removed after the variables are restored
    std::filesystem::path home_, real_home_;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace quill::testing
