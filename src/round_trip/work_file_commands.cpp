/*
 * Adapts four page commands to the work-file functions. Each takes its arguments from the call,
 * then finds the root, and replies with the function's result or the first failure on the way. The
 * folder path that a begin replies with is what the page passes back to scan and end.
 */
#include "round_trip/work_file_commands.hpp"

#include "round_trip/work_files.hpp"
#include "round_trip/work_names.hpp"

namespace quill::commands {
using namespace quill::round_trip;

CommandResult round_trip_begin(CommandCall& call) {
    auto body = call.take_body("expected the file's bytes");
    if (!body) return fail(std::move(body.error()));
    const auto header = call.header("x-name");
    if (!header) return fail("the file has no name");
    auto root = round_trip_root(call.app());
    if (!root) return fail(std::move(root.error()));
    // The name is decoded here because the functions below expect plain text. Decoding can't fail,
    // so a bad name is refused by the kind check inside begin_round_trip.
    return reply_from(begin_round_trip(*root, *body, percent_decode_name(*header)));
}

CommandResult round_trip_scan(CommandCall& call) {
    auto dir = call.arg<std::string>("dir");
    if (!dir) return fail(std::move(dir.error()));
    auto root = round_trip_root(call.app());
    if (!root) return fail(std::move(root.error()));
    return reply_from(scan_work_folder(*root, *dir));
}

CommandResult round_trip_read(CommandCall& call) {
    auto path = call.arg<std::string>("path");
    if (!path) return fail(std::move(path.error()));
    auto root = round_trip_root(call.app());
    if (!root) return fail(std::move(root.error()));
    return reply_from(read_work_file(*root, *path));
}

CommandResult round_trip_end(CommandCall& call) {
    auto dir = call.arg<std::string>("dir");
    if (!dir) return fail(std::move(dir.error()));
    auto root = round_trip_root(call.app());
    if (!root) return fail(std::move(root.error()));
    return reply_from(end_round_trip(*root, *dir));
}

}  // namespace quill::commands
