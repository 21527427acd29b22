// The path scope of the fs plugin (shell/scope/configured_scope.hpp
// check_fs_path) on any path the page may send: the configured scope that
// the application's own permission tables grant its main window, and a
// run-time scope with the grants of a folder the user chose in a dialog.
// Input: "<baseDir>\n<path>", as the plugin's "options.baseDir" and "path"
// arguments (an empty first line, or no line break at all: no baseDir).
//
// The paths land on a small tree of the user's folders in a private
// temporary folder, with links out of a grant, into a denied file and in a
// loop. A path the scope lets through must pass as the system will read it
// too: the plugin opens the path's C string.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_target.hpp"
#include "scratch_folder.hpp"
#include "shell/acl/table_acl.hpp"
#include "shell/scope/base_dirs.hpp"
#include "shell/scope/configured_scope.hpp"
#include "shell/scope/pattern_fs_scope.hpp"

namespace {

namespace fs = std::filesystem;
using namespace shell::scope;

constexpr std::string_view k_identifier = "com.quillmark.screenapp";

struct World {
    fs::path root;
    BaseDirs dirs;
    ConfiguredPathScope configured;
    PatternFsScope runtime;
};

World* world = nullptr;

void write_file(const fs::path& path) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "x";
}

void make_world() {
    world = new World{fuzz::scratch_folder("path"), {}, {}, {}};

    const fs::path home = world->root / "home" / "ann";
    ::setenv("HOME", home.c_str(), 1);
    for (const char* var : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"}) ::unsetenv(var);
    auto app = quill::app_dirs(k_identifier);
    fuzz::require(app.has_value(), "the application's folders");

    const fs::path data = app->data, config = app->config, film = home / "Documents" / "Film";
    for (const fs::path& f : {data / "assets" / "logo.png", data / "fonts" / "Courier Prime.ttf",
                              data / "scripts" / "act one.sp.txt", data / "quillmark-secret.json",
                              data / "local-models" / "m.gguf", data / ".persisted-scope",
                              config / "ai_endpoints.json", film / "scene 1.sp.txt",
                              film / "media" / ".quillmark-media.json", film / "private" / "diary.txt"})
        write_file(f);
    fs::create_directories(app->cache);
    fs::create_symlink("/etc", film / "out");
    fs::create_symlink("loop", film / "loop");
    fs::create_symlink(data / "quillmark-secret.json", film / "secret.sp.txt");
    fs::create_symlink("../../../../home/ann/.local/share", data / "scripts" / "up");

    world->dirs = base_dirs_for(*app);
    const shell::acl::TableAcl acl;
    auto scopes = acl.authorize(shell::AclRequest{"plugin:fs|read_file", "main", "main", true});
    fuzz::require(scopes.has_value(), "the main window may read files");
    world->configured = ConfiguredPathScope(*scopes, world->dirs);
    world->runtime.allow_directory(film, true);
    world->runtime.forbid_directory(film / "private", true);
    world->runtime.allow_file(home / "Desktop" / "notes.txt");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    make_world();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    std::optional<std::string_view> base_dir;
    if (const auto line = text.find('\n'); line != std::string_view::npos) {
        if (line > 0) base_dir = text.substr(0, line);
        text.remove_prefix(line + 1);
    }
    // As the fs plugin joins a path to its base folder.
    fs::path path{std::string(text)};
    if (base_dir) {
        auto base = find_base_dir(world->dirs, *base_dir);
        if (!base || path.is_absolute()) return 0;
        path = *base / path;
    }
    auto allowed = check_fs_path(world->configured, world->runtime, path);
    if (!allowed) {
        fuzz::require(allowed.error() == "forbidden path: " + path.string(), "a refusal names the path");
        return 0;
    }
    const fs::path as_opened(path.c_str());
    fuzz::require(check_fs_path(world->configured, world->runtime, as_opened).has_value(),
                  "the path the system opens is allowed as well");
    return 0;
}
