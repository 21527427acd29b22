#include "blender/sandbox.hpp"

#include <unistd.h>

#include <array>
#include <cstdlib>
#include <system_error>

namespace quill::blender {
namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 3> k_system_folders = {"/usr", "/etc", "/var/cache/fontconfig"};
// On a merged-/usr system these are links into /usr, made again as links.
constexpr std::array<std::string_view, 6> k_system_links = {"/bin", "/sbin", "/lib", "/lib32", "/lib64", "/libx32"};

bool inside(const fs::path& folder, const fs::path& path) {
    auto f = folder.begin(), p = path.begin();
    for (; f != folder.end(); ++f, ++p)
        if (p == path.end() || *p != *f) return false;
    return true;
}

// A program folder that holds the user's home (or is the root) would show
// the home to the sandbox: then only the program itself is shown.
bool holds_home(const fs::path& folder) {
    const char* home = std::getenv("HOME");
    std::error_code ec;
    const fs::path canonical_home = home && *home ? fs::weakly_canonical(home, ec) : fs::path();
    return folder == folder.root_path() || (!canonical_home.empty() && inside(folder, canonical_home));
}

}  // namespace

Status check_sandbox(const Sandbox& sandbox) {
    std::error_code ec;
    if (::access(sandbox.program.c_str(), X_OK) != 0 || !fs::is_regular_file(sandbox.program, ec))
        return fail("the sandbox program " + sandbox.program.string() + " is missing (install bubblewrap)");
    return {};
}

std::vector<std::string> sandbox_args(const fs::path& blender, const fs::path& folder) {
    std::vector<std::string> args;
    auto add = [&](std::initializer_list<std::string_view> more) {
        for (auto a : more) args.emplace_back(a);
    };
    for (std::string_view f : k_system_folders) add({"--ro-bind-try", f, f});
    for (std::string_view l : k_system_links) {
        std::error_code ec;
        const fs::path target = fs::read_symlink(l, ec);
        if (!ec) add({"--symlink", target.string(), l});
        else add({"--ro-bind-try", l, l});
    }
    add({"--dev", "/dev", "--proc", "/proc", "--tmpfs", "/tmp", "--tmpfs", k_sandbox_home});
    // A Blender unpacked outside the system (say /opt/blender-4.2) keeps its
    // Python and add-ons in its own folder.
    const fs::path program_folder = blender.parent_path();
    if (!inside("/usr", program_folder)) {
        const fs::path shown = holds_home(program_folder) ? blender : program_folder;
        add({"--ro-bind", shown.string(), shown.string()});
    }
    add({"--bind", folder.string(), folder.string(), "--remount-ro", "/"});
    add({"--unshare-all", "--die-with-parent", "--new-session", "--cap-drop", "ALL"});
    add({"--clearenv", "--setenv", "HOME", k_sandbox_home, "--setenv", "TMPDIR", "/tmp", "--setenv", "PATH",
         "/usr/bin:/bin", "--setenv", "LANG", "C.UTF-8"});
    add({"--chdir", folder.string(), "--"});
    return args;
}

std::optional<std::string> sandbox_failure(std::string_view log) {
    const std::string_view first = log.substr(0, log.find('\n'));
    if (!first.starts_with("bwrap: ")) return std::nullopt;
    return std::string(first);
}

}  // namespace quill::blender
