// A move between two folders of a temporary tree, with its marker folder.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "folder_sync_migrate/marker_store.hpp"
#include "folder_sync_migrate/move_copy.hpp"
#include "folder_sync_migrate/move_finish.hpp"
#include "temp_tree.hpp"

namespace quill::folder_sync_migrate::testing {

// Fills CopyItem by position, so its field order matters: remove_after and disposable are both
// bool, and swapping them would still compile.
inline CopyItem item(std::string rel, ConflictPolicy policy = ConflictPolicy::keep_both, bool remove_after = true,
                     bool disposable = false) {
    return CopyItem{std::move(rel), policy, remove_after, disposable};
}

// Members initialise in declaration order, so root must stay first: the other paths are built from
// it. The constructor creates old and new but not the marker folder.
struct MoveTree {
    TempFolder root;
    fs::path old_dir = root / "old";
    fs::path new_dir = root / "new";
    fs::path markers = root / "data" / "folder-sync-migrations";
    std::string project = "proj";

    MoveTree() {
        fs::create_directories(old_dir);
        fs::create_directories(new_dir);
    }

    CopyRequest request(std::vector<CopyItem> items, std::vector<std::string> prune = {}) const {
        CopyRequest r;
        r.project_id = project;
        r.from = old_dir.string();
        r.to = new_dir.string();
        r.items = std::move(items);
        r.prune_dirs = std::move(prune);
        return r;
    }

    // With no progress vector the sink stays an empty function. Otherwise the lambda holds the
    // caller's pointer, so the vector must outlive the copy.
    Result<CopyReport> copy(const CopyRequest& r, const CopyOptions& options = {},
                            std::vector<Progress>* progress = nullptr) const {
        ProgressSink sink;
        if (progress) sink = [progress](const Progress& p) { progress->push_back(p); };
        return copy_folder_move(markers, r, sink, options);
    }

    // A marker that can't be read fails the test but doesn't stop it; the caller then gets
    // nullopt, just as for an absent marker.
    std::optional<Marker> marker() const {
        auto m = read_move_marker(markers, project);
        EXPECT_TRUE(m) << m.error();
        return m ? *m : std::nullopt;
    }

    // Returns a reference into m, so keep the marker in a named variable while using the result.
    const MarkerItem& item_of(const Marker& m, std::string_view rel) const {
        for (const auto& mi : m.items)
            if (mi.item.rel == rel) return mi;
        throw std::runtime_error("no item " + std::string(rel));
    }
};

// The three ways of grouping copies: one by one, small groups, automatic.
inline std::vector<CopyOptions> grouping_modes() {
    CopyOptions one, three, automatic;
    one.group_copies = 1;
    three.group_copies = 3;
    return {one, three, automatic};
}

// GoogleTest accepts only letters, digits and underscores in these names, and they must be unique;
// a group of 3 becomes "groups_of_3".
inline std::string mode_name(const ::testing::TestParamInfo<CopyOptions>& info) {
    switch (info.param.group_copies) {
        case 0: return "automatic";
        case 1: return "one_by_one";
        default: return "groups_of_" + std::to_string(info.param.group_copies);
    }
}

}  // namespace quill::folder_sync_migrate::testing
