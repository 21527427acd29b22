/*
 * Holds the table of known editors and the lists of refused programs, with the name rules that
 * apply them. A search request is tested against the table exactly, while file names are matched
 * by a glob that ignores case. Refusal works on lower-cased names, tried with and without a
 * trailing version. The glob has one algorithm with two inputs: raw bytes when both sides are
 * ASCII, decoded code points otherwise.
 */
#include "round_trip/app_table.hpp"

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <utf8proc.h>

#include "core/ascii.hpp"
#include "round_trip/text.hpp"

namespace quill::round_trip {

// Rows are compared with requests exactly, case included, so changing a pattern's text here makes
// requests that still send the old text be dropped without an error. The array size is also
// declared in the header and must change with the number of rows.
const std::array<KnownApp, 65> k_known_app_table = {{
    {"photoshop", "Adobe Photoshop*.app"}, {"photoshop", "Photoshop.exe"},
    {"illustrator", "Adobe Illustrator*.app"}, {"illustrator", "Illustrator.exe"},
    {"affinity", "Affinity.app"}, {"affinity", "Affinity.exe"},
    {"affinity_photo", "Affinity Photo*.app"}, {"affinity_photo", "Affinity Photo*.exe"},
    {"affinity_designer", "Affinity Designer*.app"}, {"affinity_designer", "Affinity Designer*.exe"},
    {"pixelmator", "Pixelmator Pro.app"},
    {"gimp", "GIMP*.app"}, {"gimp", "gimp-2*.exe"}, {"gimp", "gimp-3*.exe"}, {"gimp", "gimp"}, {"gimp", "org.gimp.GIMP"},
    {"krita", "krita.app"}, {"krita", "krita.exe"}, {"krita", "krita"}, {"krita", "org.kde.krita"},
    {"inkscape", "Inkscape.app"}, {"inkscape", "inkscape.exe"}, {"inkscape", "inkscape"},
    {"inkscape", "org.inkscape.Inkscape"},
    {"audition", "Adobe Audition*.app"}, {"audition", "Adobe Audition.exe"},
    {"protools", "Pro Tools*.app"}, {"protools", "ProTools.exe"},
    {"logic", "Logic Pro*.app"},
    {"ableton", "Ableton Live*.app"}, {"ableton", "Ableton Live*.exe"},
    {"reaper", "REAPER*.app"}, {"reaper", "reaper.exe"}, {"reaper", "reaper"},
    {"audacity", "Audacity.app"}, {"audacity", "Audacity.exe"}, {"audacity", "audacity"},
    {"audacity", "org.audacityteam.Audacity"},
    {"premiere", "Adobe Premiere Pro*.app"}, {"premiere", "Adobe Premiere Pro.exe"},
    {"after_effects", "Adobe After Effects*.app"}, {"after_effects", "AfterFX.exe"},
    {"resolve", "DaVinci Resolve.app"}, {"resolve", "Resolve.exe"}, {"resolve", "resolve"},
    {"blender", "Blender*.app"}, {"blender", "blender.exe"}, {"blender", "blender"}, {"blender", "org.blender.Blender"},
    {"maya", "Maya.app"}, {"maya", "maya.exe"}, {"maya", "maya"},
    {"cinema4d", "Cinema 4D*.app"}, {"cinema4d", "Cinema 4D*.exe"},
    {"houdini", "Houdini FX*.app"}, {"houdini", "Houdini Core*.app"}, {"houdini", "Houdini Indie*.app"},
    {"houdini", "Houdini Apprentice*.app"}, {"houdini", "houdinifx.exe"}, {"houdini", "houdinicore.exe"},
    {"houdini", "houdini.exe"}, {"houdini", "houdinifx"}, {"houdini", "houdini"},
    {"substance_painter", "Adobe Substance 3D Painter*.app"}, {"substance_painter", "Adobe Substance 3D Painter.exe"},
}};

// Entries must be lower case, because only the tested name is lowered, and without an extension,
// because the stem is what is compared: "Terminal.app" is refused through "terminal".
const std::array<std::string_view, 55> k_refused_program_names = {
    "terminal", "iterm", "iterm2", "warp", "alacritty", "kitty", "hyper", "wezterm", "ghostty",
    "script editor", "automator", "shortcuts", "console", "system settings", "system preferences", "cmd",
    "powershell", "pwsh", "wscript", "cscript", "mshta", "rundll32", "regsvr32", "regedit", "bash", "sh",
    "zsh", "fish", "dash", "ksh", "csh", "tcsh", "python", "python3", "node", "deno", "bun", "osascript",
    "open", "xdg-open", "xterm", "gnome-terminal", "konsole", "xfce4-terminal", "terminator", "tilix", "env",
    "sudo", "perl", "ruby", "php", "java", "javaw", "wsl", "explorer"};

// Consulted only by is_refused_program_file_name. is_refused_program_name does not know these
// names: it accepts "lua", while the file-name test refuses it.
const std::array<std::string_view, 48> k_more_refused_program_names = {
    "tclsh", "wish", "expect", "lua", "luajit", "guile", "gjs", "gjs-console", "cjs", "gawk", "mawk", "nawk",
    "awk", "busybox", "pypy", "pypy3", "irb", "jshell", "rscript", "nodejs", "ash", "mksh", "yash", "elvish",
    "xonsh", "nohup", "setsid", "nice", "timeout", "xargs", "stdbuf", "doas", "pkexec", "su", "runuser",
    "systemd-run", "flatpak-spawn", "x-terminal-emulator", "uxterm", "lxterminal", "mate-terminal", "urxvt",
    "rxvt", "foot", "qterminal", "terminology", "kgx", "wine"};

bool is_known_app_pair(std::string_view id, std::string_view pattern) {
    return std::ranges::any_of(k_known_app_table, [&](const KnownApp& a) { return a.id == id && a.pattern == pattern; });
}

bool is_refused_program_name(std::string_view stem) {
    const std::string lower = unicode_lower(stem);
    // A prefix test, so that unlisted variants such as "pythonw" or "python3-dbg" are refused as
    // well.
    if (lower.starts_with("python")) return true;
    return std::ranges::find(k_refused_program_names, lower) != k_refused_program_names.end();
}

std::string_view without_version(std::string_view name) {
    std::size_t end = name.size();
    while (end > 0 && std::string_view("0123456789.-_").find(name[end - 1]) != std::string_view::npos) --end;
    return end == 0 ? name : name.substr(0, end);
}

bool is_refused_program_file_name(std::string_view file_name) {
    const std::string stem = std::filesystem::path(std::string(file_name)).stem().native();
    // The plain stem has to be tried beside the stripped forms: "rundll32" is listed with its
    // digits and would become "rundll". Stripping catches the rest: "lua5.4" has the stem "lua5",
    // which is not listed, but without its version it gives "lua".
    for (std::string_view form : {std::string_view(stem), without_version(stem), without_version(file_name)}) {
        if (form.empty()) continue;
        if (is_refused_program_name(form)) return true;
        if (std::ranges::find(k_more_refused_program_names, unicode_lower(form)) != k_more_refused_program_names.end())
            return true;
    }
    return false;
}

namespace {

std::vector<char32_t> code_points(std::string_view text) {
    std::vector<char32_t> out;
    for (std::size_t i = 0; i < text.size();) {
        utf8proc_int32_t cp = 0;
        const auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + i),
                                        static_cast<utf8proc_ssize_t>(text.size() - i), &cp);
        // A byte that does not decode becomes one U+FFFD and the position moves by one, so the
        // loop advances on malformed text too.
        if (n <= 0) {
            out.push_back(0xfffd);
            ++i;
            continue;
        }
        out.push_back(static_cast<char32_t>(cp));
        i += static_cast<std::size_t>(n);
    }
    return out;
}

}  // namespace

namespace {

bool is_ascii(std::string_view text) {
    for (char c : text)
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    return true;
}

// Glob matching of two sequences whose elements compare after `lower`;
// "*" matches any run, backtracking to the last star seen.
template <class Seq, class Lower>
bool glob_match(const Seq& p, const Seq& n, Lower lower) {
    std::size_t pi = 0, ni = 0;
    // Only the last star is remembered. Once a later star is reached, the text before it has
    // matched at its earliest place, and letting an earlier star take more could not help.
    std::size_t star = std::string::npos, star_ni = 0;
    while (ni < n.size()) {
        // Tested before the literal comparison, so a "*" that occurs in the name can't use up the
        // pattern's star as an ordinary character.
        if (pi < p.size() && p[pi] == '*') {
            star = pi++;
            star_ni = ni;
        } else if (pi < p.size() && lower(p[pi]) == lower(n[ni])) {
            ++pi;
            ++ni;
        } else if (star != std::string::npos) {
            // The star takes one more character and matching resumes just after it. With
            // "gimp-2*.exe" and "gimp-2.10.exe", the star first takes nothing and "." matches, but
            // "e" fails against "1". The star then grows over ".", "1" and "0" until ".exe" fits
            // the end.
            pi = star + 1;
            ni = ++star_ni;
        } else {
            return false;
        }
    }
    while (pi < p.size() && p[pi] == '*') ++pi;
    // The name is used up here, so the pattern must be too: "gimp*" accepts "gimp", while "gimp-3"
    // stops at position 4 of 6 and fails.
    return pi == p.size();
}

}  // namespace

bool match_app_pattern(std::string_view pattern, std::string_view name) {
    // Most names and every built-in pattern are ASCII: compare in place.
    if (is_ascii(pattern) && is_ascii(name)) return glob_match(pattern, name, [](char c) { return ascii_lower(c); });
    // An ASCII pattern can still match a name that is not ASCII: the Kelvin sign U+212A
    // lower-cases to "k", so "krita" matches a name that begins with it. Both sides are lowered
    // here, so the glob compares elements unchanged.
    const auto p = code_points(unicode_lower(pattern));
    const auto n = code_points(unicode_lower(name));
    return glob_match(p, n, [](char32_t c) { return c; });
}

}  // namespace quill::round_trip
