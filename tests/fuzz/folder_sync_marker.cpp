// The marker file of a Folder Sync move (src/folder_sync_migrate
// read_move_marker, list_pending_moves) on any file content, found where
// the application keeps it: folder-sync-migrations/p1.json below the data
// folder, in a private temporary folder. What reads is written back as the
// next step of a move writes it, and must read again the same.
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "folder_sync_migrate/marker_store.hpp"
#include "folder_sync_migrate/move_json.hpp"
#include "fuzz_target.hpp"
#include "scratch_folder.hpp"

namespace {

namespace fs = std::filesystem;
namespace fsm = quill::folder_sync_migrate;

constexpr std::string_view k_project = "p1";

fs::path make_marker_dir() {
    const fs::path root = fuzz::scratch_folder("marker");
    const fs::path dir = root / "data" / fsm::k_marker_folder;
    fs::create_directories(dir);
    return dir;
}

const fs::path& marker_dir() {
    static const fs::path dir = make_marker_dir();
    return dir;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    (void)marker_dir();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const fs::path& dir = marker_dir();
    for (const auto& e : fs::directory_iterator(dir)) fs::remove(e.path());
    std::ofstream(dir / (std::string(k_project) + ".json"), std::ios::binary)
        .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));

    auto read = fsm::read_move_marker(dir, k_project);
    const auto pending = fsm::list_pending_moves(dir);
    if (!read) {
        fuzz::require(read.error().starts_with("marker unreadable: "), "a refusal says the marker is unreadable");
        fuzz::require(pending.empty(), "and the pending list leaves it out");
        return 0;
    }
    fuzz::require(read->has_value(), "the file is there");
    const fsm::Marker& marker = **read;
    // The id inside is not checked against the file's name (the listing
    // shows what the file says), so the write below goes by the id inside.
    fuzz::require(pending.size() == 1, "the pending list holds it");
    const auto as_read = fsm::to_json(marker);
    fuzz::require(fsm::to_json(pending.front()) == as_read, "as the same marker");

    auto written = fsm::write_move_marker(dir, marker);
    fuzz::require(written.has_value(), "what reads is written back");
    auto again = fsm::read_move_marker(dir, marker.project_id);
    fuzz::require(again.has_value() && again->has_value(), "and reads again");
    fuzz::require(fsm::to_json(**again) == as_read, "as the same marker");
    return 0;
}
