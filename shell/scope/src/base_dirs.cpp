/*
 * Turns folder variables such as $APPDATA into real folders and writes them into path patterns.
 * base_dirs_for fills a map from upper-case names to folders, using the application's folders, the
 * environment and the home folder; a home or XDG folder that cannot be determined gets no entry.
 * BaseFolderForms::expand reads such a map and replaces a leading variable, keeping the escaped
 * forms of each folder in forms_ for later patterns.
 */
#include "shell/scope/base_dirs.hpp"

#include <cctype>
#include <cstdlib>

#include "shell/scope/glob.hpp"
#include "shell/scope/scope_path.hpp"

namespace shell::scope {
namespace fs = std::filesystem;
namespace {

// A relative or empty value counts as unset, so a base folder does not depend on the working
// directory.
std::optional<fs::path> env_folder(const char* name) {
    if (const char* v = std::getenv(name); v && v[0] == '/') return fs::path(v);
    return std::nullopt;
}

}  // namespace

BaseDirs base_dirs_for(const quill::AppDirs& app) {
    BaseDirs d;
    auto& f = d.folders;
    f["APPCONFIG"] = app.config;
    f["APPDATA"] = app.data;
    f["APPLOCALDATA"] = app.local_data;
    f["APPCACHE"] = app.cache;
    f["APPLOG"] = app.log;
    auto home = quill::home_dir();
    if (home) f["HOME"] = *home;
    // The variable wins over the default below home; with neither, the name gets no entry and a
    // pattern that uses it expands to nothing.
    auto under_home = [&](const char* var, const char* rel) -> std::optional<fs::path> {
        if (auto v = env_folder(var)) return v;
        if (home) return *home / rel;
        return std::nullopt;
    };
    if (auto v = under_home("XDG_DATA_HOME", ".local/share")) {
        f["DATA"] = *v;
        f["LOCALDATA"] = *v;
        f["FONT"] = *v / "fonts";
    }
    if (auto v = under_home("XDG_CONFIG_HOME", ".config")) f["CONFIG"] = *v;
    if (auto v = under_home("XDG_CACHE_HOME", ".cache")) f["CACHE"] = *v;
    if (auto v = env_folder("XDG_RUNTIME_DIR")) f["RUNTIME"] = *v;
    f["TEMP"] = env_folder("TMPDIR").value_or("/tmp");
    if (home) {
        // The XDG user folders under their usual English names.
        f["DESKTOP"] = *home / "Desktop";
        f["DOCUMENT"] = *home / "Documents";
        f["DOWNLOAD"] = *home / "Downloads";
        f["PICTURE"] = *home / "Pictures";
        f["VIDEO"] = *home / "Videos";
        f["AUDIO"] = *home / "Music";
        f["PUBLIC"] = *home / "Public";
        f["TEMPLATE"] = *home / "Templates";
    }
    return d;
}

std::optional<fs::path> find_base_dir(const BaseDirs& dirs, std::string_view name) {
    std::string var;
    for (char c : name) var.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
    auto it = dirs.folders.find(var);
    if (it == dirs.folders.end()) return std::nullopt;
    return it->second;
}

std::vector<std::string> BaseFolderForms::expand(std::string_view pattern) {
    if (pattern.empty() || pattern[0] != '$') return {std::string(pattern)};
    std::size_t end = 1;
    while (end < pattern.size() && pattern[end] >= 'A' && pattern[end] <= 'Z') ++end;
    std::string_view rest = pattern.substr(end);
    if (!rest.empty() && rest[0] != '/') return {};  // "$APPDATAX" is no variable
    const std::string_view name = pattern.substr(1, end - 1);
    auto known = forms_.find(name);
    if (known == forms_.end()) {
        std::vector<std::string> forms;
        if (auto it = dirs_.folders.find(name); it != dirs_.folders.end()) {
            forms.push_back(escape_glob(rebuild_path(it->second)));
            if (auto resolved = resolve_for_scope(it->second))
                if (auto escaped = escape_glob(*resolved); escaped != forms.front()) forms.push_back(std::move(escaped));
        }
        // An unknown name is stored too, with an empty list, so it yields no pattern and is not
        // searched for in the folders again.
        known = forms_.emplace(std::string(name), std::move(forms)).first;
    }
    std::vector<std::string> out;
    for (const std::string& folder : known->second) {
        std::string_view tail = rest;
        // The root already ends in the separator: "/" plus "/x" must give "/x", since "//x" would
        // split into one segment more.
        if (folder == "/" && !tail.empty()) tail.remove_prefix(1);
        out.push_back(folder + std::string(tail));
    }
    return out;
}

}  // namespace shell::scope
