/*
 * Turns the page's Blender calls into work for the finder, the converter and the scene opener, and
 * their results into replies. The handlers at the end pass an empty setup, so its defaults apply:
 * the fixed paths and the standard limits. Each call searches for Blender again, and the first
 * failure met ends the call with its message.
 */
#include "blender/blender_commands.hpp"

#include "blender/scene.hpp"
#include "core/utf8.hpp"

namespace quill::blender {

commands::CommandResult blender_info_with(commands::CommandCall&, const BlenderSetup& setup) {
    auto found = find_blender_in(setup.candidates, setup.version_deadline);
    return commands::json_reply(json::encode(BlenderStatus{found ? std::optional(found->version) : std::nullopt}));
}

commands::CommandResult blender_convert_with(commands::CommandCall& call, const BlenderSetup& setup) {
    auto body = call.take_body("expected the file's bytes");
    if (!body) return fail(std::move(body.error()));
    Convertible kind;
    // An absent header leaves the import kind empty, meaning a .blend file. Presence is tested
    // apart from the value because header() also gives none for a value with unprintable
    // characters, which must be refused, not taken for a .blend.
    if (call.has_header("x-source")) {
        const auto value = call.header("x-source");
        auto convertible = value ? is_blender_convertible(*value) : std::nullopt;
        if (!convertible) return fail("unknown kind of file");
        kind = std::move(*convertible);
    }
    auto found = find_blender_in(setup.candidates, setup.version_deadline);
    if (!found) return fail("Blender is not installed");
    return commands::reply_from(convert_with_blender(found->path, kind.import_kind, *body, setup.limits, setup.sandbox));
}

commands::CommandResult blender_open_with(commands::CommandCall& call, const BlenderSetup& setup) {
    auto body = call.take_body("expected the scene's bytes");
    if (!body) return fail(std::move(body.error()));
    const std::filesystem::path& cache = call.app().dirs().cache;
    if (cache.empty()) return fail("no cache folder: the application has no cache folder");
    auto found = find_blender_in(setup.candidates, setup.version_deadline);
    if (!found) return fail("Blender is not installed");
    // The request's spans point into body, so body has to stay alive and unchanged until
    // open_blender_scene returns.
    auto request = split_scene_request(*body);
    if (!request) return fail(std::move(request.error()));
    auto folder = open_blender_scene(found->path, cache / "open-in-blender", *request);
    if (!folder) return fail(std::move(folder.error()));
    return commands::json_reply(json::Json(path_text(*folder)));
}

}  // namespace quill::blender

namespace quill::commands {
CommandResult blender_info(CommandCall& call) { return blender::blender_info_with(call, {}); }
CommandResult blender_convert(CommandCall& call) { return blender::blender_convert_with(call, {}); }
CommandResult blender_open(CommandCall& call) { return blender::blender_open_with(call, {}); }
}  // namespace quill::commands
