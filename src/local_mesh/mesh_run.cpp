/*
 * Turns a picture into the bytes of a coloured mesh and answers the app's commands for the 3D
 * model's file and engine. A generate command checks its body, prepares the picture and then asks
 * the engine slot for an engine, handing it three callbacks that state the room needed, load the
 * model and do the work. The work encodes the picture into planes, extracts a surface by querying
 * the field on them, and packs the result. LocalMeshState is shared by the commands: cancel raises
 * its flag from outside, and a run lowers it on its way to the engine, before the encoding starts.
 */
#include "local_mesh/mesh_run.hpp"

#include <charconv>
#include <cstring>
#include <exception>
#include <system_error>

#include "core/private_files.hpp"
#include "models/model_download.hpp"
#include "local_ai/local_ai_state.hpp"
#include "models/model_store.hpp"
#include "models/residency.hpp"
#include "local_mesh/prepare_picture.hpp"
#include "models/engine_slot.hpp"
#include "models/model_folder.hpp"

namespace quill::local_mesh {
namespace {

namespace fs = std::filesystem;

// A run that throws answers the exception's text alone.
const models::EngineSlotKind k_mesh_slot{models::engine_kind::mesh, "3D engine", ""};

// The one mesh model, in local-models/mesh/triposr; its id is ours.
constexpr std::string_view k_mesh_model_id = "triposr";
const models::ModelFolder k_mesh_models{"mesh", nullptr};

constexpr std::string_view k_not_downloaded = "the 3D model isn't downloaded yet (Settings → AI)";

// Writes the low byte first on any processor: 258 becomes 2, 1, 0, 0.
void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Copies the float's bits into an integer, as reading them through a cast pointer would break the
// aliasing rules. 1.0 has the bits 0x3f800000 and is written as 00 00 80 3f.
void put_f32(std::vector<std::uint8_t>& out, float f) {
    std::uint32_t bits = 0;
    std::memcpy(&bits, &f, 4);
    put_u32(out, bits);
}

// Errors of the network and the surface: any mention of a cancel is the
// one word the page recognises.
std::string run_error(std::string text) { return text.find("cancelled") != std::string::npos ? "cancelled" : text; }

}  // namespace

Result<fs::path> mesh_model_dir(const shell::AppHandle& app) {
    return models::model_dir(app, k_mesh_models, k_mesh_model_id);
}

// The file name must stay the one local_mesh_download_file accepts, or a finished download would
// not be found.
Result<fs::path> mesh_model_path(const shell::AppHandle& app) {
    auto dir = mesh_model_dir(app);
    if (!dir) return fail(std::move(dir.error()));
    return *dir / "model.ckpt";
}

// Judges by size alone and does not read the contents. A missing file sets the error code instead
// of throwing and counts as not ready, as does a file of exactly the threshold's size.
bool mesh_model_file_ready(const fs::path& file) {
    std::error_code ec;
    const auto size = fs::file_size(file, ec);
    return !ec && size > k_ready_above;
}

// Absent or malformed text gives 128 rather than an error: "", "-5" and "64px" all do. One leading
// plus is taken off first, since from_chars accepts none, so "+200" gives 200. Numbers beyond 32
// bits become the largest value, which clamp_resolution later brings down to 256.
std::uint32_t requested_resolution(const std::optional<std::string>& header) {
    constexpr std::uint32_t fallback = 128;
    if (!header) return fallback;
    std::string_view s = *header;
    if (s.starts_with('+')) s.remove_prefix(1);
    if (s.empty()) return fallback;
    std::uint64_t v = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // from_chars stops without an error at the first character that is no digit, so the end must
    // be compared as well; otherwise "64px" would pass as 64.
    if (ec != std::errc{} || end != s.data() + s.size()) {
        // All digits but too large still names a resolution above the cap.
        if (ec == std::errc::result_out_of_range && s.find_first_not_of("0123456789") == std::string_view::npos)
            return 0xffffffffu;
        return fallback;
    }
    return v > 0xffffffffu ? 0xffffffffu : static_cast<std::uint32_t>(v);
}

// Keeps the resolution within 64..256: 0 becomes 64, 100 stays 100 and 1000 becomes 256.
std::uint32_t clamp_resolution(std::uint32_t resolution) {
    const std::uint32_t res = std::min<std::uint32_t>(resolution, 256);
    return res < 65 ? 64 : res;
}

// The layout is a 12-byte head of tag, vertex count and triangle count, then the positions, the
// colours and the triangles' vertex numbers. A vertex takes 12 bytes of position and 3 of colour,
// a triangle 12, so 3 vertices and 1 triangle make 12 + 45 + 12 = 69 bytes. A reader finds each
// part from the counts alone, so order and sizes must not change on one side only.
std::vector<std::uint8_t> mesh_buffer(const MeshData& mesh) {
    const auto v = static_cast<std::uint32_t>(mesh.vertices.size() / 3);
    const auto f = static_cast<std::uint32_t>(mesh.triangles.size() / 3);
    std::vector<std::uint8_t> out;
    out.reserve(12 + 15 * std::size_t{v} + 12 * std::size_t{f});
    out.insert(out.end(), {'T', 'M', 'S', 'H'});
    put_u32(out, v);
    put_u32(out, f);
    for (float x : mesh.vertices) put_f32(out, x);
    out.insert(out.end(), mesh.colours.begin(), mesh.colours.end());
    for (std::uint32_t id : mesh.triangles) put_u32(out, id);
    return out;
}

// The model file and the picture are checked before the engine is asked for, so a missing model or
// an unusable picture costs no loading.
Result<std::vector<std::uint8_t>> generate_mesh(const shell::AppHandle& app, LocalMeshState& state,
                                                std::span<const std::uint8_t> picture_file, std::uint32_t resolution,
                                                const ProgressFunction& progress) {
    auto path = mesh_model_path(app);
    if (!path) return fail(std::move(path.error()));
    if (!mesh_model_file_ready(*path)) return fail(std::string(k_not_downloaded));
    progress("prepare", 0.0f);
    auto picture = prepare_picture(picture_file);
    if (!picture) return fail(std::move(picture.error()));

    // A cancel given before this run got the engine does not cancel it.
    bool loads = false;
    auto need = [&]() -> Result<models::EngineNeed> {
        state.cancel = false;
        loads = true;
        progress("load", 0.0f);
        return models::EngineNeed{path->parent_path(), k_mesh_room};
    };
    // Loads from the path found at the start and ignores the folder it is handed. The shape comes
    // from the shared state.
    auto load = [&](const fs::path&) -> Result<MeshEngine> {
        auto engine = load_mesh_engine(*path, state.shape);
        if (!engine) return fail("could not load the 3D model: " + engine.error());
        return engine;
    };
    auto work = [&](const MeshEngine& engine) -> Result<std::vector<std::uint8_t>> {
        // When need has run, the flag was lowered before loading, and lowering it again would lose
        // a cancel given while the model loaded. Without that step it is lowered here, so that an
        // old cancel does not stop this run.
        if (!loads) state.cancel = false;
        const std::uint32_t res = clamp_resolution(resolution);
        auto planes = encode_picture(engine, *picture, progress, state.cancel);
        // A failed encoding is turned into a failed mesh, so that errors of both stages pass
        // through run_error and a cancel in either reads the same.
        Result<MeshData> mesh =
            planes ? extract_surface(
                         [&](std::span<const float> points) { return query_field(engine, *planes, points); }, res,
                         state.cancel, progress)
                   : Result<MeshData>(fail(std::move(planes.error())));
        if (!mesh) return fail(run_error(std::move(mesh.error())));
        return mesh_buffer(*mesh);
    };
    return models::with_engine<LocalMeshState, MeshEngine>(app, state, k_mesh_slot, k_mesh_model_id, need, load, work);
}

void unload_mesh_engine(LocalMeshState& state) { models::unload_engine(state, k_mesh_slot); }

// The engine goes first, so that no loaded model outlives its files. If the folder cannot be
// named, the engine has been unloaded all the same.
Status delete_mesh_model(const shell::AppHandle& app, LocalMeshState& state) {
    unload_mesh_engine(state);
    auto dir = mesh_model_dir(app);
    if (!dir) return fail(std::move(dir.error()));
    return models::remove_model_folder(*dir);
}

}  // namespace quill::local_mesh

namespace quill::commands {
namespace {

// The fraction as the shortest decimal that reads back as the same float.
Json fraction_json(float f) {
    char text[32];
    // Converting the float 0.1 straight to double would send 0.10000000149011612; by way of the
    // text "0.1" the double is the one nearest to 0.1. The buffer has ample room for a float's
    // shortest form.
    const auto r = std::to_chars(text, text + sizeof text, f);
    double d = 0;
    std::from_chars(text, r.ptr, d);
    return Json(d);
}

}  // namespace

CommandResult local_mesh_model_ready(CommandCall& call) {
    auto path = local_mesh::mesh_model_path(call.app());
    if (!path) return fail(std::move(path.error()));
    return json_reply(Json(local_mesh::mesh_model_file_ready(*path)));
}

CommandResult local_mesh_download_file(CommandCall& call) {
    auto url = call.arg<std::string>("url");
    if (!url) return fail(std::move(url.error()));
    auto file = call.arg<std::string>("file");
    if (!file) return fail(std::move(file.error()));
    auto sha256 = call.arg<std::optional<std::string>>("sha256");
    if (!sha256) return fail(std::move(sha256.error()));
    auto channel = call.channel("onEvent");
    if (!channel) return fail(std::move(channel.error()));
    // Accepts the one name that mesh_model_path looks for, before any folder is made.
    if (*file != "model.ckpt") return fail("unexpected 3D model file: " + *file);
    auto dir = local_mesh::mesh_model_dir(call.app());
    if (!dir) return fail(std::move(dir.error()));
    std::error_code ec;
    // A folder that already exists is no error here, so a download can be repeated.
    std::filesystem::create_directories(*dir, ec);
    if (ec) return fail("create 3D model dir: " + io_error_text(ec));
    models::DownloadRequest request;
    request.url = std::move(*url);
    request.file = std::move(*file);
    request.sha256 = std::move(*sha256);
    auto end = models::download_model_file(call.state<local_ai::LocalAiState>().downloads,
                                           models::model_store_access(call.app()), *dir, request, *channel);
    if (!end) return fail(std::move(end.error()));
    return json_reply(Json(std::string(models::end_text(*end))));
}

CommandResult local_mesh_generate(CommandCall& call) {
    auto body = call.take_body("expected the picture's bytes");
    if (!body) return fail(std::move(body.error()));
    if (body->size() > local_mesh::k_max_picture_body) return fail("that picture is too large");
    const std::uint32_t resolution = local_mesh::requested_resolution(call.header("x-resolution"));
    shell::AppHandle& app = call.app();
    const local_mesh::ProgressFunction progress = [&app](std::string_view stage, float fraction) {
        Json payload = Json::object();
        payload["stage"] = std::string(stage);
        payload["fraction"] = fraction_json(fraction);
        (void)app.events().emit_all(local_mesh::k_progress_event, payload);
    };
    // Failures arrive in two ways, as a failed Result or as an exception; both end as an error
    // reply, the exception with its own text.
    try {
        auto bytes =
            local_mesh::generate_mesh(app, call.state<local_mesh::LocalMeshState>(), *body, resolution, progress);
        if (!bytes) return fail(std::move(bytes.error()));
        return bytes_reply(std::move(*bytes));
    } catch (const std::exception& e) {
        return fail(e.what());
    }
}

// Raises the flag and replies at once without waiting for the run to stop. With no run under way
// the flag stays up until the next run lowers it.
CommandResult local_mesh_cancel(CommandCall& call) {
    call.state<local_mesh::LocalMeshState>().cancel = true;
    return null_reply();
}

CommandResult local_mesh_unload(CommandCall& call) {
    try {
        local_mesh::unload_mesh_engine(call.state<local_mesh::LocalMeshState>());
    } catch (const std::exception&) {
        // The reply is null whatever became of the unload.
    }
    return null_reply();
}

// An error returned by the deletion goes out unchanged; a thrown one gets the "delete failed"
// prefix.
CommandResult local_mesh_delete_model(CommandCall& call) {
    try {
        return reply_from(local_mesh::delete_mesh_model(call.app(), call.state<local_mesh::LocalMeshState>()));
    } catch (const std::exception& e) {
        return fail(std::string("delete failed: ") + e.what());
    }
}

}  // namespace quill::commands
