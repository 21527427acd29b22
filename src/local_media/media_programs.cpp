/*
 * Finds the helper programs and reports which kinds of media this build can make. They are looked
 * up beside the app's own executable unless an override folder is set. A kind is listed only when
 * the programs it needs look real on disk, and the answer is worked out afresh at every call.
 */
#include "local_media/media_programs.hpp"

#include <mutex>
#include <system_error>

#include "core/private_files.hpp"

namespace quill::local_media {

namespace fs = std::filesystem;

namespace {

// Guards the override, which one thread may set while another looks up a program.
std::mutex g_dir_mutex;
std::optional<fs::path> g_dir_override;  // guarded by g_dir_mutex

Result<fs::path> programs_dir() {
    {
        std::lock_guard lock(g_dir_mutex);
        // Returned as a copy made under the lock, so a later change of the override cannot affect
        // the caller.
        if (g_dir_override) return *g_dir_override;
    }
    std::error_code ec;
    // Linux keeps a link to the running program here, so the result does not depend on the working
    // directory.
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return fail("no executable path: " + io_error_text(ec));
    if (!exe.has_parent_path() || exe.parent_path() == exe) return fail("no executable directory");
    return exe.parent_path();
}

}  // namespace

void set_media_programs_dir(std::optional<fs::path> dir) {
    std::lock_guard lock(g_dir_mutex);
    g_dir_override = std::move(dir);
}

Result<fs::path> helper_program_path(std::string_view name) {
    auto dir = programs_dir();
    if (!dir) return fail(std::move(dir.error()));
    // Only joins the path; a missing program shows up when it is checked or run.
    return *dir / name;
}

bool media_helper_built(std::string_view name) {
    auto path = helper_program_path(name);
    if (!path) return false;
    std::error_code ec;
    const auto status = fs::status(*path, ec);
    if (ec || !fs::is_regular_file(status)) return false;
    const auto size = fs::file_size(*path, ec);
    // A file below the minimum size counts as not built, even though it exists.
    return !ec && size >= k_media_helper_min_bytes;
}

std::vector<std::string> local_media_supported() {
    using namespace media_program;
    std::vector<std::string> kinds;
    if (media_helper_built(sd)) {
        kinds.emplace_back("image");
        kinds.emplace_back("video");
    }
    if (media_helper_built(trellis)) kinds.emplace_back("model3d");
    // Songs need both the planner and the synthesiser, so one alone does not offer the kind.
    if (media_helper_built(ace_lm) && media_helper_built(ace_synth)) kinds.emplace_back("ace_step");
    if (media_helper_built(qwen_tts)) kinds.emplace_back("qwen_tts");
    if (media_helper_built(sat)) kinds.emplace_back("stable_audio_open");
    if (media_helper_built(sa3)) kinds.emplace_back("stable_audio3");
    if (media_helper_built(audiocpp)) kinds.emplace_back("audio_cpp");
    if (media_helper_built(crispasr)) kinds.emplace_back("cosyvoice");
    return kinds;
}

}  // namespace quill::local_media
