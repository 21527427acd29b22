/*
 * Decides which programs may be started, from two sources: a process-wide set that lasts as long
 * as the run, and the picked list on disk that outlasts it. Programs are compared by canonical
 * path, so a link and its target count as one. A lookup tries the set first and reads the file
 * only on a miss, copying a hit into the set. Remembering a pick writes the file but leaves the
 * set alone, so the caller adds the program with allow_app.
 */
#include <set>

#include "core/poison_mutex.hpp"
#include "core/private_files.hpp"
#include "job_process/utf8_stream.hpp"
#include "round_trip/apps.hpp"

#include <fstream>
#include <iterator>

namespace quill::round_trip {
namespace fs = std::filesystem;

namespace {

PoisonMutex<std::set<fs::path>>& allowed_apps() {
    static PoisonMutex<std::set<fs::path>> set;
    return set;
}

bool in_allowed_set(const fs::path& canonical) {
    auto guard = allowed_apps().lock("round-trip apps");
    return guard && (*guard)->contains(canonical);
}

void insert_allowed(const fs::path& canonical) {
    if (auto guard = allowed_apps().lock("round-trip apps")) (*guard)->insert(canonical);
}

// The entries of "picked-apps.json"; missing, unreadable or malformed: none.
std::vector<std::string> picked_apps(const fs::path& root) {
    std::ifstream in(root / k_picked_apps_file, std::ios::binary);
    if (!in) return {};
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    auto parsed = json::parse_strict(text);
    if (!parsed) return {};
    auto list = json::decode<std::vector<std::string>>(*parsed);
    return list ? std::move(*list) : std::vector<std::string>{};
}

// Entries are resolved again at each comparison, so a stored link counts for whatever it leads to
// now; an entry that no longer resolves is compared as written.
bool lists(const std::vector<std::string>& picked, const fs::path& canonical) {
    for (const auto& entry : picked)
        if (canonical_or_same(entry) == canonical) return true;
    return false;
}

}  // namespace

void allow_app(const fs::path& path) { insert_allowed(canonical_or_same(path)); }

bool is_allowed_app(const fs::path& root, const fs::path& program) {
    const fs::path canonical = canonical_or_same(program);
    if (in_allowed_set(canonical)) return true;
    if (!lists(picked_apps(root), canonical)) return false;
    insert_allowed(canonical);
    return true;
}

Status remember_picked_app(const fs::path& root, const fs::path& program) {
    const fs::path canonical = canonical_or_same(program);
    std::vector<std::string> picked = picked_apps(root);
    if (lists(picked, canonical)) return {};
    picked.push_back(path_text(canonical));
    std::error_code ec;
    // An existing folder makes this return false with ec clear, so ec is what tells failure, not
    // the return value.
    fs::create_directories(root, ec);
    if (ec) return fail(io_error_text(ec));
    if (auto w = write_file_atomic(root / k_picked_apps_file, json::Json(picked).dump(), 0600); !w)
        return fail(io_error_text(w.error()));
    return {};
}

// Takes the lock even when it is poisoned, hence no test of the guard, which lives until the clear
// has finished.
void forget_allowed_apps_for_test() { allowed_apps().lock_anyway()->clear(); }

}  // namespace quill::round_trip
