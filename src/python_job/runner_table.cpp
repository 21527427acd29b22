/*
 * Lists the Python jobs the app can run, with the inputs each accepts, and checks a job's header
 * against its row. A caller finds the row by name, then passes it to the input check together with
 * the header. Lookups hand out copies, so a row stays valid even if the table is replaced
 * meanwhile. The built-in table is made once, and an override, when set, takes its place entirely.
 */
#include "python_job/runner_table.hpp"

#include <memory>
#include <mutex>
#include <string>

#include "python_job/job_scripts.hpp"

namespace quill::python_job {
namespace {

using std::chrono::seconds;

constexpr std::uint64_t k_64k = 64 * k_kib;
constexpr std::uint64_t k_64m = 64 * k_mib;

// Rows are filled by position, so the order of values matters. The first braced list holds the
// inputs a job must have and the second those it may have. The fourth value matches an id in the
// model manifests, so a new row needs a manifest with that id.
std::vector<JobRunner> make_builtin_table() {
    const JobInputSpec image{"image.png", k_64m};
    const JobInputSpec mesh{"mesh.bin", k_gib};
    const JobInputSpec settings{"settings.json", k_64k};
    const JobInputSpec pictures{"pictures.bin", 512 * k_mib};
    // Numbers count from 1 and both ends are included: images(2, 4) reads names[1] to names[3],
    // giving image_2.png to image_4.png. The range must stay within 1 to 8, as the array has eight
    // names and the index is not checked.
    auto images = [](int from, int to) {
        static const std::string_view names[] = {"image.png",   "image_2.png", "image_3.png", "image_4.png",
                                                 "image_5.png", "image_6.png", "image_7.png", "image_8.png"};
        std::vector<JobInputSpec> out;
        for (int i = from; i <= to; ++i) out.push_back({names[i - 1], k_64m});
        return out;
    };
    // Two rows may share a script and differ in name, as with aitoolkit and infinisplat. For
    // infinisplat, images(1, 2) and images(3, 8) together mean at least two pictures and at most
    // eight.
    return {
        {"unirig_runner.py", k_unirig_runner, "unirig", "unirig", {mesh}, {}, "rig.bin", k_gib, seconds(1'800)},
        {"triposplat_runner.py", k_triposplat_runner, "triposplat", "triposplat", {image}, {}, "model.splat", k_64m,
         seconds(1'800)},
        {"anigen_runner.py", k_anigen_runner, "anigen", "anigen", {image}, {}, "mesh.glb", k_gib, seconds(1'800)},
        {"hi3d_runner.py", k_hi3d_runner, "hi3d", "hi3d", {mesh, image}, {}, "mesh.glb", 2 * k_gib, seconds(3'600)},
        {"hunyuan3d_runner.py", k_hunyuan3d_runner, "hunyuan3d", "hunyuan3d-2.1", {image}, {}, "mesh.glb", k_gib,
         seconds(2'700)},
        {"hy_nomas_runner.py", k_hy_nomas_runner, "hy-nomas", "hy-nomas", {{"job.json", k_64k}}, {}, "video.mp4",
         k_gib, seconds(3'600)},
        {"matrix_game_runner.py", k_matrix_game_runner, "matrix-game", "matrix-game-4",
         {{"job.json", k_64k}, {"guide.video", 2 * k_gib}}, {}, "video.mp4", k_gib, seconds(3'600)},
        {"wevisone_runner.py", k_wevisone_runner, "wevisone", "wevisone-vl-2b", {image, {"request.json", k_64k}}, {},
         "result.png", 256 * k_mib, seconds(900)},
        {"unimate_runner.py", k_unimate_runner, "unimate", "unimate", {{"model.glb", k_gib}, {"request.json", k_64k}},
         {}, "motion.glb", k_gib, seconds(1'200)},
        {"fish_speech_runner.py", k_fish_speech_runner, "fish-speech", "fish-speech-s2-pro",
         {{"request.json", 256 * k_kib}, {"reference.wav", 32 * k_mib}}, {}, "speech.wav", 256 * k_mib,
         seconds(1'800)},
        {"aitoolkit_runner.py", k_aitoolkit_runner, "aitoolkit-klein-4b", "aitoolkit-klein-4b", {settings, pictures},
         {}, "lora.safetensors", k_gib, seconds(28'800)},
        {"aitoolkit_runner.py", k_aitoolkit_runner, "aitoolkit-klein-9b", "aitoolkit-klein-9b", {settings, pictures},
         {}, "lora.safetensors", k_gib, seconds(28'800)},
        {"triposg_runner.py", k_triposg_runner, "triposg", "triposg", {image}, {}, "mesh.glb", k_gib, seconds(1'800)},
        {"uniforge3d_runner.py", k_uniforge3d_runner, "uniforge3d", "uniforge3d", {image}, images(2, 4), "mesh.glb",
         k_gib, seconds(3'600)},
        {"infinisplat_runner.py", k_infinisplat_runner, "infinisplat", "infinisplat-v2", images(1, 2), images(3, 8),
         "scene.splat", k_64m, seconds(1'800)},
        {"infinisplat_runner.py", k_infinisplat_runner, "infinisplat-panorama", "infinisplat-v2",
         {{"panorama.png", 128 * k_mib}}, {}, "scene.splat", k_64m, seconds(1'800)},
    };
}

std::mutex g_override_mutex;
std::shared_ptr<const std::vector<JobRunner>> g_override;  // guarded by g_override_mutex

}  // namespace

// The local static is built on the first call, and C++ makes that step thread-safe. The returned
// reference stays valid until the program ends.
const std::vector<JobRunner>& builtin_job_runners() {
    static const std::vector<JobRunner> table = make_builtin_table();
    return table;
}

// The copy is made while the lock is held, so an override set by another thread cannot free the
// rows during copying.
std::vector<JobRunner> job_runners() {
    std::lock_guard lock(g_override_mutex);
    return g_override ? *g_override : builtin_job_runners();
}

// Swaps the whole table at once; std::nullopt returns to the built-in rows.
void test_override_job_runners(std::optional<std::vector<JobRunner>> rows) {
    std::lock_guard lock(g_override_mutex);
    g_override = rows ? std::make_shared<const std::vector<JobRunner>>(std::move(*rows)) : nullptr;
}

// Returns the first row with the name as a copy, because the table it loops over is itself a
// temporary copy.
Result<JobRunner> find_job_runner(std::string_view name) {
    for (auto& row : job_runners())
        if (row.name == name) return row;
    return fail(std::string(name) + " is not a Python job the app runs");
}

// Looks in the required inputs before the optional ones, so a name in both would give the required
// spec.
std::optional<JobInputSpec> find_input_spec(const JobRunner& runner, std::string_view name) {
    for (const auto& spec : runner.required)
        if (spec.name == name) return spec;
    for (const auto& spec : runner.optional)
        if (spec.name == name) return spec;
    return std::nullopt;
}

// Goes by the header alone, on the names and sizes it states. Required inputs are checked first,
// then optional ones, then names the runner does not know, and the first failure is returned.
Status check_job_inputs(const JobRunner& runner, const JobHeader& header) {
    auto check = [&](const JobInputSpec& spec, bool required) -> Status {
        const JobInput* found = nullptr;
        for (const auto& input : header.inputs) {
            if (input.name != spec.name) continue;
            // The scan does not stop at the first match, since a later input with the same name
            // has to be caught here.
            if (found) return fail(std::string(spec.name) + " was sent twice");
            found = &input;
        }
        // The limit is inclusive: a size equal to largest passes and one byte more fails. An
        // absent optional input passes both tests.
        if (found && found->bytes > spec.largest) return fail(std::string(spec.name) + " is too large");
        if (!found && required) return fail("the job needs " + std::string(spec.name));
        return {};
    };
    for (const auto& spec : runner.required)
        if (auto s = check(spec, true); !s) return s;
    for (const auto& spec : runner.optional)
        if (auto s = check(spec, false); !s) return s;
    // The loops above go through the runner's specs and would not notice an extra input, so this
    // one goes through what was sent.
    for (const auto& input : header.inputs)
        if (!find_input_spec(runner, input.name))
            return fail(input.name + " is not an input of " + std::string(runner.name));
    return {};
}

}  // namespace quill::python_job
