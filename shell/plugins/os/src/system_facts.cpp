/*
 * Collects facts about the running system from uname, the os-release file, the environment and the
 * host name. A source that fails leaves its field empty or at its fallback, so read_system_facts
 * itself reports no error.
 */
#include "shell/plugins/system_facts.hpp"

#include <sys/utsname.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace shell::plugins {
namespace {

std::optional<std::string> read_text(const char* path) {
    std::ifstream in(path);
    if (!in) return std::nullopt;
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The locale the user's programs speak in: LC_ALL, then LC_MESSAGES, then
// LANG, the first that is set and not empty.
std::optional<std::string> user_locale() {
    // The first non-empty variable decides even when it yields no tag: LC_ALL=C with
    // LANG=en_GB.UTF-8 gives none.
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"})
        if (const char* value = std::getenv(name); value && *value) return bcp47_of_posix_locale(value);
    return std::nullopt;
}

}  // namespace

std::optional<std::string> bcp47_of_posix_locale(std::string_view name) {
    // The encoding and modifier are cut before the test, so "C.UTF-8" counts as "C", and
    // "sr_RS@latin" becomes "sr-RS".
    name = name.substr(0, name.find_first_of(".@"));
    if (name.empty() || name == "C" || name == "POSIX") return std::nullopt;
    std::string tag(name);
    for (char& c : tag)
        if (c == '_') c = '-';
    return tag;
}

std::optional<std::string> os_release_version(std::string_view text) {
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(at, end - at);
        at = end + 1;
        constexpr std::string_view key = "VERSION_ID=";
        // The key must open the line, so a commented-out entry is passed over.
        if (!line.starts_with(key)) continue;
        line.remove_prefix(key.size());
        // Only a matching pair of quotes is removed; the length test keeps a lone quote from
        // counting as both ends.
        if (line.size() >= 2 && (line.front() == '"' || line.front() == '\'') && line.back() == line.front())
            line = line.substr(1, line.size() - 2);
        return std::string(line);
    }
    return std::nullopt;
}

SystemFacts read_system_facts() {
    SystemFacts f;
    f.platform = "linux";
    f.family = "unix";
    f.os_type = "linux";
    f.eol = "\n";
    utsname u{};
    if (::uname(&u) == 0) {
        f.arch = u.machine;
        // The kernel release stands unless os-release gives a version below.
        f.version = u.release;
    }
    // The first file that can be read settles it, even if it has no VERSION_ID.
    for (const char* path : {"/etc/os-release", "/usr/lib/os-release"})
        if (auto text = read_text(path)) {
            if (auto v = os_release_version(*text)) f.version = *v;
            break;
        }
    f.locale = user_locale();
    char host[HOST_NAME_MAX + 1] = {};
    // The last byte is kept out of the call and stays zero, so a cut-off name is still terminated.
    if (::gethostname(host, sizeof host - 1) == 0) f.hostname = host;
    return f;
}

}  // namespace shell::plugins
