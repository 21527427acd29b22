/*
 * Keeps one desktop entry per application and uses its MimeType line as the record of registered
 * schemes. Registering and unregistering both read that line, change the list and write the whole
 * entry anew, then start the desktop's tools; no state is held in memory between calls. Text is
 * checked and escaped before it reaches the file, because a stray newline or quote would change
 * the entry's meaning. The programs are run one after another, and the first failure ends the
 * call.
 */
#include "shell/plugins/desktop_handler.hpp"

#include <glib.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

#include "core/private_files.hpp"

namespace shell::plugins {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view k_mime_prefix = "x-scheme-handler/";

bool is_entry_text(std::string_view text) {
    // The length is passed because a view need not end in a null byte; with a length given, GLib
    // also refuses null bytes inside the text.
    if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) return false;
    // A newline in a name would end its value and let the rest be read as another key of the
    // entry.
    return std::none_of(text.begin(), text.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u < 0x20 || u == 0x7f;
    });
}

// A value of type string: backslash escapes for the backslash itself.
std::string string_value(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c == '\\') out += "\\\\";
        else out += c;
    }
    return out;
}

// One Exec argument, quoted: inside the quotes '"', '`', '$' and '\' take a
// backslash, '%' is doubled (no field code), and then the string escape of
// the backslash applies on top.
std::string exec_argument(std::string_view arg) {
    std::string quoted = "\"";
    for (char c : arg) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        if (c == '%') quoted += '%';
        quoted += c;
    }
    quoted += '"';
    // The two escapes add up: /opt/a$b is "/opt/a\$b" after the loop and "/opt/a\\$b" in the file,
    // and one backslash in the path becomes four.
    return string_value(quoted);
}

fs::path entry_path(const DesktopHandler& h) { return h.applications_dir / h.desktop_id; }

quill::Status refresh_cache(const DesktopHandler& h) {
    auto r = run_program({"update-desktop-database", h.applications_dir.string()});
    if (!r) return quill::fail(r.error());
    return {};
}

quill::Status write_entry(const DesktopHandler& h, const std::vector<std::string>& schemes) {
    // The text is built before the disk is touched, so a refused scheme, name or path leaves an
    // existing entry as it was.
    auto text = desktop_entry_text(h, schemes);
    if (!text) return quill::fail(text.error());
    std::error_code ec;
    fs::create_directories(h.applications_dir, ec);
    if (ec) return quill::fail("cannot make " + h.applications_dir.string() + ": " + quill::io_error_text(ec));
    if (auto w = quill::write_file_atomic(entry_path(h), *text, 0644); !w)
        return quill::fail("cannot write " + entry_path(h).string() + ": " + quill::io_error_text(w.error()));
    return {};
}

}  // namespace

std::optional<fs::path> user_applications_dir() {
    // An empty variable has a null byte at data[0], so it fails the '/' test just as a relative
    // path does and HOME is tried next.
    if (const char* data = std::getenv("XDG_DATA_HOME"); data && data[0] == '/') return fs::path(data) / "applications";
    if (const char* home = std::getenv("HOME"); home && home[0] == '/')
        return fs::path(home) / ".local" / "share" / "applications";
    return std::nullopt;
}

bool is_url_scheme(std::string_view s) {
    // The GLib tests ignore the locale and accept ASCII only. Since ';' and newlines are refused
    // too, a scheme cannot split or end the MimeType list.
    if (s.empty() || !g_ascii_isalpha(s[0])) return false;
    return std::all_of(s.begin(), s.end(), [](char c) { return g_ascii_isalnum(c) || c == '+' || c == '-' || c == '.'; });
}

quill::Result<std::string> desktop_entry_text(const DesktopHandler& h, const std::vector<std::string>& schemes) {
    for (const auto& s : schemes)
        if (!is_url_scheme(s)) return quill::fail("'" + s + "' is not a URL scheme");
    if (!is_entry_text(h.name)) return quill::fail("the application name cannot go into a desktop entry");
    const std::string program = h.program.string();
    // A relative path would depend on the folder the desktop starts the program from.
    if (!h.program.is_absolute() || !is_entry_text(program))
        return quill::fail("the program path " + program + " cannot go into a desktop entry");
    std::string out = "[Desktop Entry]\nType=Application\nName=" + string_value(h.name) + "\nExec=" +
                      exec_argument(program) + " %u\nTerminal=false\nNoDisplay=true\nMimeType=";
    for (const auto& s : schemes) out += std::string(k_mime_prefix) + s + ";";
    out += "\n";
    return out;
}

std::vector<std::string> registered_schemes(const DesktopHandler& h) {
    // A missing file leaves the stream failed, so the loop never runs and the list comes back
    // empty.
    std::ifstream in(entry_path(h));
    std::vector<std::string> out;
    std::string line;
    while (std::getline(in, line)) {
        if (!line.starts_with("MimeType=")) continue;
        // 9 is the length of "MimeType=". From "x-scheme-handler/a;x-scheme-handler/b;" the inner
        // loop collects "a" and "b"; a type without the prefix is passed over.
        std::stringstream types(line.substr(9));
        std::string type;
        while (std::getline(types, type, ';'))
            if (type.starts_with(k_mime_prefix)) out.push_back(type.substr(k_mime_prefix.size()));
    }
    return out;
}

quill::Status register_schemes(const DesktopHandler& h, const std::vector<std::string>& schemes) {
    // The entry is written whole, so the schemes already in it have to be carried over. With "a"
    // on disk, registering "b" writes both, and registering "a" again adds no second copy.
    std::vector<std::string> all = registered_schemes(h);
    for (const auto& s : schemes)
        if (std::find(all.begin(), all.end(), s) == all.end()) all.push_back(s);
    // The entry comes first because xdg-mime is given its file name as the default handler. If a
    // later step fails, the entry and the defaults already set stay in place.
    if (auto w = write_entry(h, all); !w) return w;
    for (const auto& s : schemes)
        if (auto r = run_program({"xdg-mime", "default", h.desktop_id, std::string(k_mime_prefix) + s}); !r)
            return quill::fail(r.error());
    return refresh_cache(h);
}

quill::Status unregister_scheme(const DesktopHandler& h, std::string_view scheme) {
    std::vector<std::string> all = registered_schemes(h);
    const auto before = all.size();
    std::erase(all, scheme);
    // A scheme that was not listed counts as success, with no file written and no program run, so
    // unregistering twice is harmless.
    if (all.size() == before) return {};
    if (all.empty()) {
        std::error_code ec;
        // remove() reports no error for a file that is already gone, so only a real failure to
        // delete ends the call here.
        fs::remove(entry_path(h), ec);
        if (ec) return quill::fail("cannot remove " + entry_path(h).string() + ": " + quill::io_error_text(ec));
    } else if (auto w = write_entry(h, all); !w) {
        return w;
    }
    return refresh_cache(h);
}

quill::Result<bool> scheme_registered(const DesktopHandler& h, std::string_view scheme) {
    const auto listed = registered_schemes(h);
    // A scheme missing from the entry is answered from the file alone, without starting xdg-mime.
    if (std::find(listed.begin(), listed.end(), scheme) == listed.end()) return false;
    auto out = run_program({"xdg-mime", "query", "default", std::string(k_mime_prefix) + std::string(scheme)});
    if (!out) return quill::fail(out.error());
    // The tool ends its answer with a newline, which has to go before the exact comparison with
    // the desktop id.
    std::string text = std::move(*out);
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text == h.desktop_id;
}

quill::Result<std::string> run_program(const std::vector<std::string>& argv) {
    if (argv.empty()) return quill::fail("no program to run");
    std::vector<char*> args;
    // The pointers borrow the strings in argv, which outlive the blocking call. The cast only
    // satisfies GLib's parameter type; the strings are not modified.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    // The argument array must end in a null pointer, as that is how its length is found.
    args.push_back(nullptr);
    gchar* out = nullptr;
    gint status = 0;
    GError* error = nullptr;
    const auto flags = static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDERR_TO_DEV_NULL);
    // False here means the program could not be started or waited for; how the program itself
    // ended is judged from status further down.
    if (!g_spawn_sync(nullptr, args.data(), nullptr, flags, nullptr, nullptr, &out, nullptr, &status, &error)) {
        std::string message = argv[0] + " could not run: " + (error ? error->message : "unknown error");
        g_clear_error(&error);
        return quill::fail(message);
    }
    // The output is copied and freed before the status is judged, so the failure return below does
    // not leak it.
    std::string text = out ? out : "";
    g_free(out);
    // Passes only for a normal exit with code 0; another exit code or death by a signal fills
    // error with the reason.
    if (!g_spawn_check_wait_status(status, &error)) {
        std::string message = argv[0] + " failed: " + (error ? error->message : "unknown error");
        g_clear_error(&error);
        return quill::fail(message);
    }
    return text;
}

}  // namespace shell::plugins
