/*
 * Splits the request body and starts Blender's window on it. open_blender_scene checks both parts
 * before it touches the disk, clears old scene folders, writes the scene, the set-up data and the
 * script into a new folder, and only then starts Blender, which therefore never meets a
 * half-written folder. It does not wait for Blender to end, and the folder is left in place for
 * it.
 */
#include "blender/scene.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "core/io_result.hpp"
#include "core/private_files.hpp"
#include "core/stale_folders.hpp"
#include "core/unique_fd.hpp"
#include "job_process/child_process.hpp"
#include "core/utf8.hpp"

namespace quill::blender {
namespace fs = std::filesystem;

namespace {

std::string prepare_error(const std::error_code& ec) { return "could not prepare the scene: " + io_error_text(ec); }
std::string prepare_error_errno() { return prepare_error(errno_code()); }

std::uint64_t nanoseconds_now() {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    return ns < 0 ? 0 : static_cast<std::uint64_t>(ns);
}

Status write_truncating(const fs::path& path, std::span<const std::uint8_t> bytes) {
    // O_NOFOLLOW makes the open fail if the name is a link, so nothing is written through it.
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return fail(prepare_error_errno());
    if (auto w = write_all(fd.get(), reinterpret_cast<const char*>(bytes.data()), bytes.size()); !w)
        return fail(prepare_error(w.error()));
    return {};
}

// Looks only at the first and last characters that are not blank and does not parse what lies
// between. Blank text fails.
bool braced(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n\v\f");
    if (first == std::string_view::npos) return false;
    const auto last = text.find_last_not_of(" \t\r\n\v\f");
    return text[first] == '{' && text[last] == '}';
}

}  // namespace

Result<SceneRequest> split_scene_request(std::span<const std::uint8_t> body) {
    if (body.size() <= 3) return fail("the scene was empty");
    // Each byte is widened before its shift: as an int, a first byte of 128 or more would land in
    // the sign bit. Bytes 0, 1, 0, 0 give 65536.
    const std::uint32_t n = (std::uint32_t{body[0]} << 24) | (std::uint32_t{body[1]} << 16) |
                            (std::uint32_t{body[2]} << 8) | std::uint32_t{body[3]};
    const std::size_t after = body.size() - 4;
    // Keeps both subspans inside the body. With 100 bytes and n = 60, after is 96, the scene is
    // bytes 4 to 63 and the set-up data the last 36; n = 96 leaves the set-up data empty, which
    // open_blender_scene refuses.
    if (n < 1 || n > k_max_scene_bytes || n > after) return fail("the scene file is the wrong size");
    return SceneRequest{body.subspan(4, n), body.subspan(4 + n)};
}

Result<fs::path> open_blender_scene(const fs::path& blender, const fs::path& cache_folder, const SceneRequest& request) {
    const auto& scene = request.scene;
    if (scene.size() < 12 || scene[0] != 'g' || scene[1] != 'l' || scene[2] != 'T' || scene[3] != 'F')
        return fail("the scene is not a .glb");
    if (request.setup.size() > k_max_setup_bytes) return fail("the setup data is too large");
    // The decoded copy serves the brace check only; setup.json gets the bytes as they came.
    const std::string setup_text =
        decode_utf8_lossy({reinterpret_cast<const char*>(request.setup.data()), request.setup.size()});
    if (!braced(setup_text)) return fail("the setup data is not valid");

    std::error_code ec;
    fs::create_directories(cache_folder, ec);
    if (ec) return fail(prepare_error(ec));
    sweep_stale_entries(cache_folder, "scene-", k_scene_folder_max_age, std::chrono::system_clock::now());

    const fs::path folder = cache_folder / ("scene-" + std::to_string(nanoseconds_now()));
    if (auto made = create_private_dir(folder); !made) return fail(prepare_error(made.error()));
    if (auto w = write_truncating(folder / "scene.glb", scene); !w) return fail(std::move(w.error()));
    if (auto w = write_truncating(folder / "setup.json", request.setup); !w) return fail(std::move(w.error()));
    const fs::path script = folder / k_setup_script;
    if (auto w = write_private_file(script, k_setup_script_text); !w) return fail(prepare_error(w.error()));

    job_process::SpawnOptions options;
    options.program = blender;
    options.args = {"--python", script.string()};
    options.work_dir = folder;
    options.stdin_mode = options.stdout_mode = options.stderr_mode = job_process::Stdio::null;
    if (auto started = job_process::spawn_detached(options); !started)
        return fail("could not start Blender: " + io_error_text(started.error()));
    return folder;
}

}  // namespace quill::blender
