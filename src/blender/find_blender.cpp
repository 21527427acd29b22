/*
 * Looks for a usable Blender by running candidate paths with --version and reading the first line
 * of the answer. find_blender_in walks the list in order and stops at the first path whose output
 * parse_blender_version accepts; a path that is missing, does not finish or answers otherwise is
 * passed over. The path found is returned as listed, with its links unresolved.
 */
#include "blender/find_blender.hpp"

#include <sys/stat.h>

#include <variant>

#include "python/run_with_deadline.hpp"

namespace quill::blender {
namespace fs = std::filesystem;

namespace {

std::string_view trim(std::string_view s) {
    const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
    while (!s.empty() && space(s.front())) s.remove_prefix(1);
    while (!s.empty() && space(s.back())) s.remove_suffix(1);
    return s;
}

}  // namespace

const std::vector<fs::path>& blender_candidates() {
    static const std::vector<fs::path> list = {"/usr/bin/blender", "/usr/local/bin/blender", "/snap/bin/blender",
                                               "/var/lib/flatpak/exports/bin/org.blender.Blender"};
    return list;
}

std::optional<std::string> parse_blender_version(std::string_view output) {
    const std::string_view first = trim(output.substr(0, output.find('\n')));
    constexpr std::string_view prefix = "Blender ";
    // Trimming comes first, so a bare "Blender " loses its space and is refused, and a version
    // found is never empty; "Blender 4.2.1 LTS" gives "4.2.1 LTS".
    if (!first.starts_with(prefix)) return std::nullopt;
    return std::string(first.substr(prefix.size()));
}

std::optional<BlenderInstall> find_blender_in(const std::vector<fs::path>& candidates,
                                              std::chrono::milliseconds deadline) {
    for (const auto& path : candidates) {
        struct stat st {};
        // stat follows links, so a link to a regular file is accepted.
        if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        const python::RunOutcome run = python::run_with_deadline({path, {"--version"}, std::nullopt}, deadline);
        const auto* finished = std::get_if<python::RunFinished>(&run);
        if (!finished) continue;
        if (auto version = parse_blender_version(finished->output)) return BlenderInstall{path, std::move(*version)};
    }
    return std::nullopt;
}

std::optional<BlenderInstall> find_blender() { return find_blender_in(blender_candidates()); }

}  // namespace quill::blender
