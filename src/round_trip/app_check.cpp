#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "round_trip/app_table.hpp"
#include "round_trip/apps.hpp"
#include "round_trip/text.hpp"
#include "job_process/utf8_stream.hpp"

namespace quill::round_trip {
namespace fs = std::filesystem;

std::string program_stem(const fs::path& path) {
    const std::string stem = path.stem().native();
    return is_valid_utf8(stem) ? stem : std::string();
}

fs::path canonical_or_same(const fs::path& path) {
    std::error_code ec;
    fs::path canonical = fs::canonical(path, ec);
    return ec ? path : canonical;
}

namespace {

constexpr std::size_t k_max_entries_per_path_folder = 20'000;

bool refused_file_name(const fs::path& program) {
    return program_stem(program).empty() || is_refused_program_file_name(program.filename().native());
}

// The folders of PATH, and the usual program folders in case PATH leaves
// them out; only absolute ones.
std::vector<fs::path> program_folders() {
    std::vector<fs::path> out;
    auto add = [&](std::string_view folder) {
        if (folder.empty() || folder.front() != '/') return;
        if (std::find(out.begin(), out.end(), fs::path(folder)) == out.end()) out.emplace_back(folder);
    };
    if (const char* path = std::getenv("PATH")) {
        std::string_view rest(path);
        while (!rest.empty()) {
            const std::size_t colon = rest.find(':');
            add(rest.substr(0, colon));
            rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
        }
    }
    for (std::string_view folder : {"/usr/local/bin", "/usr/bin", "/bin"}) add(folder);
    return out;
}

// Whether `st` is the very file (device and inode) of an interpreter, shell
// or launcher in a program folder: a hard link or a copy under another name
// is caught by its identity, not its name.
bool is_refused_program_file(const struct stat& st) {
    for (const fs::path& folder : program_folders()) {
        std::error_code ec;
        std::size_t seen = 0;
        for (fs::directory_iterator it(folder, ec), end; !ec && it != end && seen < k_max_entries_per_path_folder;
             it.increment(ec), ++seen) {
            if (!refused_file_name(it->path())) continue;
            struct stat known {};
            if (::stat(it->path().c_str(), &known) == 0 && known.st_dev == st.st_dev && known.st_ino == st.st_ino)
                return true;
        }
    }
    return false;
}

}  // namespace

Result<FoundApp> check_round_trip_app(std::string_view path) {
    if (path.empty() || path.front() != '/') return fail("pick an application");
    const fs::path program(path);
    const std::string name = program_stem(program);
    constexpr std::string_view refused = "that program can't be used to edit files";
    if (name.empty() || refused_file_name(program)) return fail(std::string(refused));
    // A link named like an editor must not lead to a shell.
    const fs::path target = canonical_or_same(program);
    if (target != program && refused_file_name(target)) return fail(std::string(refused));
    struct stat st {};
    if (::stat(program.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 0111) == 0)
        return fail("that is not an application");
    if (is_refused_program_file(st)) return fail(std::string(refused));
    return FoundApp{"", path_text(program), name};
}

}  // namespace quill::round_trip
