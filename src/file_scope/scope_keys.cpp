/*
 * Reduces paths and glob patterns to one plain-text form, so that questions about them become
 * string comparisons. The containment, name and parent helpers expect keys made by
 * normalize_scope_path, without doubled or trailing slashes. off_limits_folders runs the user's
 * and the application's folders through it, and is_off_limits_folder compares them with a key that
 * must be made with the same options.
 */
#include "file_scope/scope_keys.hpp"

#include <utf8proc.h>

#include <cstdlib>

#include "core/app_dirs.hpp"
#include "shell/scope/scope_path.hpp"

namespace quill::file_scope {
namespace fs = std::filesystem;
namespace {

std::string lower_utf8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
    utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(s.size());
    while (left > 0) {
        utf8proc_int32_t cp = 0;
        const utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
        if (n <= 0) {  // not UTF-8: keep the byte as it is
            out.push_back(static_cast<char>(*p));
            ++p;
            --left;
            continue;
        }
        // Four bytes hold any code point. The lower-case form may differ in length (the three-byte
        // Kelvin sign U+212A becomes a one-byte "k"), so the output grows by w while the input
        // moves on by n.
        utf8proc_uint8_t buf[4];
        const utf8proc_ssize_t w = utf8proc_encode_char(utf8proc_tolower(cp), buf);
        out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(w));
        p += n;
        left -= n;
    }
    return out;
}

}  // namespace

std::string normalize_scope_path(std::string_view text, bool backslashes, bool lower_case) {
    std::string s;
    s.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        // Undoing the escapes gives a pattern the same key as the path it stands for:
        // "/a/[[]x[]].md" becomes "/a/[x].md". A set such as "[ab]" is copied as it stands.
        if (text[i] == '[' && i + 2 < text.size() && text[i + 2] == ']' &&
            (text[i + 1] == '*' || text[i + 1] == '?' || text[i + 1] == '[' || text[i + 1] == ']')) {
            s.push_back(text[i + 1]);
            i += 3;
        } else {
            s.push_back(text[i++]);
        }
    }
    // Must follow the unescaping, since a pattern may carry the question mark of this prefix as
    // "[?]".
    if (s.starts_with("\\\\?\\") && !std::string_view(s).substr(4).starts_with("UNC\\")) s.erase(0, 4);
    if (backslashes)
        for (char& c : s)
            if (c == '\\') c = '/';
    const bool rooted = !s.empty() && s[0] == '/';
    std::string out;
    std::size_t i = 0;
    // The "<=" lets the last segment through when no slash follows it. "/a//./b/" gives "a/b" here
    // and "/a/b" once the root is put back. A ".." stays because resolving it as text could go
    // wrong after a link.
    while (i <= s.size()) {
        const std::size_t slash = std::min(s.find('/', i), s.size());
        const std::string_view seg(s.data() + i, slash - i);
        if (!seg.empty() && seg != ".") {
            if (!out.empty()) out.push_back('/');
            out.append(seg);
        }
        i = slash + 1;
    }
    if (rooted) out.insert(out.begin(), '/');
    if (lower_case) out = lower_utf8(out);
    return out;
}

std::vector<std::string> normalize_scope_paths(KeyOptions options, const std::vector<fs::path>& paths) {
    std::vector<std::string> out;
    auto add = [&](const std::string& text) {
        std::string key = normalize_scope_path(text, options.backslashes, options.lower_case);
        // An empty key must stay out: scope_key_within would find every key that begins with "/"
        // inside it.
        if (key.empty()) return;
        for (const auto& k : out)
            if (k == key) return;
        out.push_back(std::move(key));
    };
    for (const auto& p : paths) {
        add(p.string());
        if (auto c = shell::scope::canonical_text(p)) add(*c);
    }
    return out;
}

bool scope_key_within(std::string_view a, std::string_view b) {
    if (a == b) return true;
    if (!a.starts_with(b)) return false;
    // Here a starts with b but is not equal to it, so a is longer and the index is in range.
    // Demanding a slash at that place is what tells a child from a sibling with a longer name.
    return (!b.empty() && b.back() == '/') || a[b.size()] == '/';
}

std::string_view scope_key_name(std::string_view key) {
    const auto slash = key.rfind('/');
    return slash == std::string_view::npos ? key : key.substr(slash + 1);
}

std::optional<std::string_view> scope_key_parent(std::string_view key) {
    const auto slash = key.rfind('/');
    if (slash == std::string_view::npos) return std::nullopt;
    if (slash == 0) return key.substr(0, 1);
    return key.substr(0, slash);
}

OffLimitsFolders off_limits_folders(shell::AppHandle& app) {
    std::vector<fs::path> subtree, exact;
    auto home = home_dir();
    if (home) {
        exact.push_back(*home);
        exact.push_back(*home / "Library");
        for (const char* d : {".ssh", ".aws", ".gnupg", ".config", ".local", ".kube", ".docker"})
            subtree.push_back(*home / d);
        for (const char* d : {"Application Support", "Keychains", "LaunchAgents", "Preferences"})
            subtree.push_back(*home / "Library" / d);
    }
    // Only an absolute value of the variable counts; an unset, empty or relative one falls back on
    // the folder under home, and without a home there is none.
    auto xdg = [&](const char* var, const char* rel) -> std::optional<fs::path> {
        if (const char* v = std::getenv(var); v && v[0] == '/') return fs::path(v);
        if (home) return *home / rel;
        return std::nullopt;
    };
    if (auto d = xdg("XDG_DATA_HOME", ".local/share")) subtree.push_back(*d);
    if (auto d = xdg("XDG_CONFIG_HOME", ".config")) subtree.push_back(*d);
    const auto& dirs = app.dirs();
    for (const auto* d : {&dirs.data, &dirs.local_data, &dirs.config, &dirs.cache, &dirs.log})
        if (!d->empty()) subtree.push_back(*d);
    OffLimitsFolders out;
    out.subtree = normalize_scope_paths(out.options, subtree);
    out.exact = normalize_scope_paths(out.options, exact);
    return out;
}

// Keys above a listed folder are refused too, because a recursive grant there would take that
// folder in. With the home "/home/ann", both "/home" and "/home/ann/.ssh/x" are off limits, while
// "/home/ann/notes" is not: the home folder is an exact key, which does not cover what lies below
// it.
bool is_off_limits_folder(const OffLimitsFolders& folders, std::string_view key) {
    for (const auto& f : folders.subtree)
        if (scope_key_within(key, f) || scope_key_within(f, key)) return true;
    for (const auto& g : folders.exact)
        if (key == g || scope_key_within(g, key)) return true;
    return false;
}

}  // namespace quill::file_scope
