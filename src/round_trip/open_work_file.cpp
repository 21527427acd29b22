/*
 * Starts another program, detached, on a work file. Each mode first has the path resolved inside
 * the root and its kind checked. The system default then goes straight to xdg-open, while the
 * other two modes need a program that passes checked_program and run it in the file's own folder.
 * Blender mode also writes a script beside the work file and names it on the command line.
 */
#include "round_trip/open_work_file.hpp"

#include <sys/stat.h>

#include "core/durable_file.hpp"
#include "core/private_files.hpp"
#include "job_process/child_process.hpp"
#include "round_trip/apps.hpp"
#include "round_trip/kinds.hpp"
#include "round_trip/work_files.hpp"

namespace quill::round_trip {
namespace fs = std::filesystem;

namespace {

// Writes `text` as `name` in `folder` through a fresh temporary and a
// rename, so a link planted at the name is replaced, never written through.
Status write_script_beside(const fs::path& folder, std::string_view name, std::string_view text) {
    auto file = DurableFile::create(folder / name, {.mode = 0600, .exact_mode = false});
    if (!file) return fail(io_error_text(file.error().code));
    if (auto written = write_all(file->fd(), text.data(), text.size()); !written)
        return fail(io_error_text(written.error()));
    if (auto placed = file->commit(); !placed) return fail(io_error_text(placed.error().code));
    return {};
}

// The checks of app and blender mode, in their order; the program to start.
Result<fs::path> checked_program(const fs::path& root, const std::optional<std::string>& app_path) {
    if (!app_path) return fail("pick an application");
    // An app that is not allowed is refused before check_round_trip_app is asked. Both tests see
    // the path as given; it is made canonical only once they have passed.
    if (!is_allowed_app(root, *app_path))
        return fail("that app wasn't found or chosen here; choose it with \"Choose another app\u2026\"");
    if (auto ok = check_round_trip_app(*app_path); !ok) return fail(std::move(ok.error()));
    return canonical_or_same(*app_path);
}

bool is_blender_kind(const std::string& ext) { return ext == "glb" || ext == "gltf" || ext == "obj" || ext == "fbx"; }

}  // namespace

Result<LaunchMode> parse_launch_mode(std::string_view text) {
    if (text == "default") return LaunchMode::system_default;
    if (text == "app") return LaunchMode::app;
    if (text == "blender") return LaunchMode::blender;
    return fail("unknown way to open");
}

Status spawn_detached_app(const DetachedCommand& command) {
    job_process::SpawnOptions options;
    options.program = command.program;
    options.arg0 = command.arg0;
    options.args = command.args;
    options.work_dir = command.work_dir;
    options.stdin_mode = options.stdout_mode = options.stderr_mode = job_process::Stdio::null;
    if (auto started = job_process::spawn_detached(options); !started)
        return fail("could not start the app: " + io_error_text(started.error()));
    return {};
}

Status open_round_trip_file(const fs::path& root, const std::optional<std::string>& app_path, std::string_view file,
                            LaunchMode mode) {
    auto resolved = resolve_round_trip_file(root, file);
    if (!resolved) return fail(std::move(resolved.error()));
    if (!is_round_trip_kind(resolved->native())) return fail("that kind of file can't be sent to another app");

    // `app_path` plays no part in this mode, so a missing or refused application can't make it
    // fail.
    if (mode == LaunchMode::system_default)
        return spawn_detached_app({"xdg-open", "xdg-open", {resolved->string()}, std::nullopt});

    auto program = checked_program(root, app_path);
    if (!program) return fail(std::move(program.error()));
    const fs::path folder = resolved->parent_path();
    // The canonical path is what gets started, while arg0 keeps the path as the caller gave it, so
    // a program that acts by the name it was called under still sees that name.
    if (mode == LaunchMode::app) return spawn_detached_app({*program, *app_path, {resolved->string()}, folder});

    // The extension comes back in lower case, so "Model.GLB" is matched as "glb".
    if (!is_blender_kind(file_extension_lower(resolved->native()).value_or(""))) return fail("Blender takes a 3D file here");
    struct stat st {};
    if (::stat(program->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return fail("that is not Blender");
    if (folder.empty()) return fail("no folder");
    if (auto w = write_script_beside(folder, k_round_trip_script, k_round_trip_script_text); !w)
        return fail(std::move(w.error()));
    const fs::path script = folder / k_round_trip_script;
    // The script must be in place by now, as Blender reads it while starting. Blender ignores what
    // follows "--", which leaves the work file's path for the script to pick up.
    return spawn_detached_app({*program, *app_path, {"--python", script.string(), "--", resolved->string()}, folder});
}

}  // namespace quill::round_trip
