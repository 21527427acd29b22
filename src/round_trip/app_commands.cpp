/*
 * Turns the page's requests into calls on the round-trip functions, and their results into
 * replies. Each handler reads its arguments first and returns at the first error, so nothing is
 * searched, shown or started on bad input. Finding and picking add programs to the allowed set;
 * checking does not, so a passed check alone gives no leave to start a program.
 */
#include "round_trip/app_commands.hpp"

#include "job_process/utf8_stream.hpp"
#include "round_trip/apps.hpp"
#include "round_trip/open_work_file.hpp"
#include "round_trip/work_files.hpp"

namespace quill::commands {
using namespace quill::round_trip;

CommandResult round_trip_find_apps(CommandCall& call) {
    auto patterns = call.arg<std::vector<AppPattern>>("patterns");
    if (!patterns) return fail(std::move(patterns.error()));
    return json_reply(json::encode(find_round_trip_apps(*patterns, default_app_search_folders())));
}

CommandResult round_trip_check_app(CommandCall& call) {
    auto path = call.arg<std::string>("path");
    if (!path) return fail(std::move(path.error()));
    return reply_from(check_round_trip_app(*path));
}

CommandResult round_trip_pick_app(CommandCall& call) {
    auto title = call.arg<std::string>("title");
    if (!title) return fail(std::move(title.error()));
    // The root is found before the dialog opens, so a failure here does not cost the user a choice
    // already made.
    auto root = round_trip_root(call.app());
    if (!root) return fail(std::move(root.error()));
    shell::OpenDialogOptions options;
    options.title = *title;
    options.parent = call.webview_label();
    auto chosen = call.app().dialogs().pick(options);
    if (!chosen || chosen->empty()) return null_reply();
    const std::filesystem::path& program = chosen->front();
    // The order matters: a refused program is not written to the list, and one that could not be
    // written is not allowed for this run either.
    if (auto ok = check_round_trip_app(program.native()); !ok) return fail(std::move(ok.error()));
    if (auto kept = remember_picked_app(*root, program); !kept) return fail(std::move(kept.error()));
    allow_app(program);
    return json_reply(Json(path_text(program)));
}

CommandResult round_trip_open(CommandCall& call) {
    // Two layers: the outer result says whether the argument could be read, the inner optional
    // whether a program was named. It is passed on as it is, since only app and blender mode need
    // one.
    auto app_path = call.arg<std::optional<std::string>>("appPath");
    if (!app_path) return fail(std::move(app_path.error()));
    auto file = call.arg<std::string>("file");
    if (!file) return fail(std::move(file.error()));
    auto launch = call.arg<std::string>("launch");
    if (!launch) return fail(std::move(launch.error()));
    auto mode = parse_launch_mode(*launch);
    if (!mode) return fail(std::move(mode.error()));
    auto root = round_trip_root(call.app());
    if (!root) return fail(std::move(root.error()));
    return reply_from(open_round_trip_file(*root, *app_path, *file, *mode));
}

}  // namespace quill::commands
