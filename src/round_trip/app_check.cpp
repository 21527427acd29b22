#include <sys/stat.h>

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

Result<FoundApp> check_round_trip_app(std::string_view path) {
    if (path.empty() || path.front() != '/') return fail("pick an application");
    const fs::path program(path);
    const std::string name = program_stem(program);
    constexpr std::string_view refused = "that program can't be used to edit files";
    if (name.empty() || is_refused_program_name(name)) return fail(std::string(refused));
    // A link named like an editor must not lead to a shell.
    const fs::path target = canonical_or_same(program);
    if (target != program) {
        const std::string target_name = program_stem(target);
        if (target_name.empty() || is_refused_program_name(target_name)) return fail(std::string(refused));
    }
    struct stat st {};
    if (::stat(program.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 0111) == 0)
        return fail("that is not an application");
    return FoundApp{"", path_text(program), name};
}

}  // namespace quill::round_trip
