/*
 * Works out an application's folders from the XDG variables, with a folder under home as the
 * fallback for each. Home is HOME when that is absolute, else the password database's entry. Paths
 * are only composed here; nothing is created.
 */
#include "core/app_dirs.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace quill {
namespace fs = std::filesystem;

Result<fs::path> home_dir() {
    if (const char* h = std::getenv("HOME"); h && h[0] == '/') return fs::path(h);
    if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir && pw->pw_dir[0] == '/') return fs::path(pw->pw_dir);
    return fail("no home folder");
}

namespace {

// An XDG variable counts only when it holds an absolute path.
Result<fs::path> xdg(const char* var, const char* fallback_under_home) {
    if (const char* v = std::getenv(var); v && v[0] == '/') return fs::path(v);
    auto home = home_dir();
    if (!home) return fail(home.error());
    return *home / fallback_under_home;
}

}  // namespace

Result<AppDirs> app_dirs(std::string_view identifier) {
    // Home is looked up only for a variable that is unset or relative, so a missing home is no
    // error when all three hold absolute paths.
    auto data = xdg("XDG_DATA_HOME", ".local/share");
    auto config = xdg("XDG_CONFIG_HOME", ".config");
    auto cache = xdg("XDG_CACHE_HOME", ".cache");
    if (!data) return fail(data.error());
    if (!config) return fail(config.error());
    if (!cache) return fail(cache.error());
    AppDirs d;
    d.data = *data / identifier;
    d.local_data = d.data;
    d.config = *config / identifier;
    d.cache = *cache / identifier;
    d.log = d.data / "logs";
    return d;
}

}  // namespace quill
