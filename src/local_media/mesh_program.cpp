/*
 * Makes a GLB mesh from one picture by running the trellis helper as a media job. The job is
 * started first, then the model files are checked on disk, the picture is written into the job's
 * work directory, and the request is turned into command-line arguments. These checks come before
 * admit and run, so a bad request returns its error without the helper being started.
 */
#include "local_media/mesh_program.hpp"

#include "models/model_store.hpp"
#include "local_media/media_job.hpp"
#include "local_media/media_models.hpp"
#include "local_media/media_programs.hpp"
#include "local_media/picture_video.hpp"

namespace quill::local_media {

namespace fs = std::filesystem;

Result<Bytes> generate_mesh_with_helper(const shell::AppHandle& app, LocalMediaState& state,
                                        const MeshRequest& request, const shell::ChannelPtr& on_event,
                                        const std::optional<std::string>& job_id) {
    if (!media_helper_built(media_program::trellis)) return fail(std::string(k_mesh_not_built));
    auto job = MediaJob::start(state, job_id);
    if (!job) return fail(std::move(job.error()));
    auto model_dir = media_model_dir(app, request.model);
    if (!model_dir) return fail(std::move(model_dir.error()));
    // Each name is validated before it is joined to the model directory, so an invalid one never
    // reaches the disk check.
    for (const auto& name : request.files) {
        if (auto valid = models::validate_model_file_name(name); !valid) return fail(std::move(valid.error()));
        if (!is_regular_file_at(*model_dir / name)) return fail(std::string(k_not_downloaded));
    }
    auto work_dir = (*job)->make_work_dir(app);
    if (!work_dir) return fail(std::move(work_dir.error()));
    if (request.resolution != 512 && request.resolution != 1024) return fail("resolution must be 512 or 1024");
    for (const auto& name : request.files)
        if (auto valid = models::validate_model_file_name(name); !valid) return fail(std::move(valid.error()));
    auto picture = write_picture_input(*work_dir, "picture", request.picture);
    if (!picture) return fail(std::move(picture.error()));

    // The helper gets this path through --output and finish gets the same one below, so both must
    // keep using this variable.
    const fs::path output = *work_dir / "out.glb";
    std::vector<std::string> args{"--image", picture->string(), "--output", output.string(),
                                  "--models", model_dir->string(), "--model",
                                  std::string(json::enum_name(request.family)), "--res",
                                  std::to_string(request.resolution), "--webp", "off", "--require-gpu"};
    // An unset face count leaves the flag out and the choice to the helper; a set one may equal
    // either limit, so 1,000 passes and 999 is refused.
    if (request.faces) {
        if (*request.faces < 1'000 || *request.faces > 2'000'000)
            return fail("faces must be between 1,000 and 2,000,000");
        args.insert(args.end(), {"--faces", std::to_string(*request.faces)});
    }
    if (request.seed) args.insert(args.end(), {"--seed", std::to_string(*request.seed)});
    if (!request.texture) args.emplace_back("--no-texture");

    (*job)->admit(*model_dir, request.files);
    MediaJob::send_load(on_event);
    auto run = (*job)->run(media_program::trellis, std::move(args), std::nullopt, {}, on_event);
    return (*job)->finish(std::move(run), output, k_mesh_not_built);
}

}  // namespace quill::local_media
