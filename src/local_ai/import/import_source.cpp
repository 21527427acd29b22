/*
 * Remembers the path the user picked and decides which files may be read through it. Recording and
 * checking both reduce a path to its canonical form, so the comparison doesn't depend on how it
 * was spelled. Resolving splits a pick into a folder and, for a single file, the one name allowed
 * in it. Listing and planning then pass every name through the same per-file check, so a file the
 * listing offers has met the rules the plan applies to its source.
 */
#include "local_ai/import/import_source.hpp"

#include <algorithm>
#include <array>
#include <system_error>

#include "core/private_files.hpp"
#include "core/utf8.hpp"
#include "job_process/utf8_stream.hpp"
#include "shell/scope/persisted_scope.hpp"

namespace quill::local_ai {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view k_poisoned = "the import state is poisoned";


}  // namespace

Status record_import_source(ImportState& state, const fs::path& path) {
    std::error_code ec;
    // Resolved before the lock is taken and before anything is stored, so a path that can't be
    // reached leaves the earlier choice in place.
    fs::path canonical = fs::canonical(path, ec);
    if (ec) return fail("can't reach the chosen path: " + io_error_text(ec));
    auto chosen = state.chosen.lock("import state");
    if (!chosen) return fail(std::string(k_poisoned));
    **chosen = std::move(canonical);
    return {};
}

Status check_import_source(ImportState& state, const fs::path& path) {
    auto chosen = state.chosen.lock("import state");
    if (!chosen) return fail(std::string(k_poisoned));
    if (!**chosen) return fail("refused: choose the model in the file picker first");
    std::error_code ec;
    const fs::path canonical = fs::canonical(path, ec);
    if (ec) return fail("can't reach the chosen path: " + io_error_text(ec));
    // Equality is required, not containment: with /m chosen, /m/../m passes but /m/a.gguf is
    // refused. The three stars go through the lock result, the guard and the optional, which was
    // found to be set above.
    if (canonical != ***chosen) return fail("refused: only the path chosen in the file picker can be imported");
    return {};
}

Result<ChosenSource> resolve_import_source(const fs::path& path) {
    // A relative path would be resolved against the process's working directory.
    if (!path.native().starts_with('/')) return fail("the chosen path must be absolute");
    std::error_code ec;
    const fs::path canonical = fs::canonical(path, ec);
    if (ec) return fail("can't reach the chosen path: " + io_error_text(ec));
    const fs::file_status status = fs::status(canonical, ec);
    if (ec) return fail("can't read the chosen path: " + io_error_text(ec));
    if (fs::is_regular_file(status)) {
        // The root is its own parent, so this also stops a path that has no folder above it.
        if (!canonical.has_parent_path() || canonical.parent_path() == canonical)
            return fail("the chosen file has no folder");
        std::string name = canonical.filename().native();
        if (name.empty() || !is_valid_utf8(name)) return fail("the chosen file's name isn't readable");
        return ChosenSource{canonical.parent_path(), std::move(name)};
    }
    if (fs::is_directory(status)) return ChosenSource{canonical, std::nullopt};
    return fail("the chosen path is neither a file nor a folder");
}

Result<fs::path> resolve_source_file(const fs::path& folder, const std::optional<std::string>& allowed,
                                     std::string_view name) {
    const bool plain = !name.empty() && name != "." && name != ".." &&
                       name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
    if (!plain) return fail("refused: " + std::string(name) + " is not a file name in the chosen folder");
    if (allowed && name != *allowed) return fail("refused: only " + *allowed + " was chosen");
    std::error_code ec;
    const fs::path canonical = fs::canonical(folder / std::string(name), ec);
    if (ec) return fail("can't reach " + std::string(name) + ": " + io_error_text(ec));
    // The parent is compared after links are resolved. With folder /m, a link /m/a to /m/b is
    // accepted and yields /m/b, while one to /x/b or /m/sub/b is refused. The folder must already
    // be canonical, or even its own files would fail here.
    if (canonical.parent_path() != folder)
        return fail("refused: " + std::string(name) + " leads outside the chosen folder");
    if (!fs::is_regular_file(canonical, ec)) return fail(std::string(name) + " is not a file");
    return canonical;
}

std::optional<std::string> file_kind(std::string_view name) {
    // The last dot counts, so "a.tar.gz" gives ".gz", "model." gives "." and ".gguf" gives itself.
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos) return std::nullopt;
    std::string kind(name.substr(dot));
    for (char& c : kind)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return kind;
}

bool is_model_extension(std::string_view name) {
    static constexpr std::array<std::string_view, 7> kinds = {".gguf", ".safetensors", ".json", ".ckpt",
                                                              ".pt",   ".pth",         ".bin"};
    const auto kind = file_kind(name);
    return kind && std::find(kinds.begin(), kinds.end(), *kind) != kinds.end();
}

Result<ImportListing> list_import_source(const fs::path& path, bool all) {
    auto source = resolve_import_source(path);
    if (!source) return fail(std::move(source.error()));

    std::vector<std::string> candidates;
    if (source->file) {
        // A chosen file goes through the same filters as a folder's contents, so one of another
        // kind gives an empty listing unless `all` is set.
        candidates.push_back(*source->file);
    } else {
        std::error_code ec;
        fs::directory_iterator it(source->folder, ec);
        if (ec) return fail("can't list the chosen folder: " + io_error_text(ec));
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            // An error partway ends the walk, and the names gathered so far are still listed.
            if (ec) break;
            std::string name = it->path().filename().native();
            if (is_valid_utf8(name)) candidates.push_back(std::move(name));
        }
    }

    ImportListing listing;
    listing.is_dir = !source->file.has_value();
    listing.base = decode_utf8_lossy(source->folder.native());
    for (const std::string& name : candidates) {
        // Counts accepted entries, not candidates, so skipped names don't use up the limit.
        // Sorting comes afterwards and therefore orders the kept entries without choosing them.
        if (listing.entries.size() >= k_longest_import_listing) break;
        if (name.starts_with('.')) continue;
        if (!all && !is_model_extension(name)) continue;
        auto file = resolve_source_file(source->folder, source->file, name);
        // Subfolders, dangling links and links out of the folder fail to resolve and are left out
        // without failing the listing.
        if (!file) continue;
        std::error_code ec;
        const auto size = fs::file_size(*file, ec);
        // A file whose size can't be read is still listed, with size 0.
        listing.entries.push_back({name, ec ? 0 : static_cast<std::uint64_t>(size)});
    }
    std::stable_sort(listing.entries.begin(), listing.entries.end(),
                     [](const ImportEntry& a, const ImportEntry& b) { return a.name < b.name; });
    return listing;
}

}  // namespace quill::local_ai
