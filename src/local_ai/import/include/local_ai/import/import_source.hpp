// The one path the user chose in the native dialog, and what may be read
// through it. The page can name no other path: every inspect and import is
// checked against the remembered choice, and names inside a chosen folder
// that lead elsewhere ("..", separators, links out of the folder) are
// refused.
//
// ImportState is thread-safe (its own lock, held only to read or replace the
// path). The other operations only read the file system.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/poison_mutex.hpp"
#include "core/result.hpp"
#include "core/strict_json.hpp"

namespace quill::local_ai {

struct ImportState {
    // Canonical (links resolved); empty until the first pick, replaced by
    // every later one, never cleared.
    PoisonMutex<std::optional<std::filesystem::path>> chosen;
};

// Canonicalises `path` and remembers it. "can't reach the chosen path: <e>"
// or "the import state is poisoned".
Status record_import_source(ImportState& state, const std::filesystem::path& path);

// Passes when `path` canonicalises to the remembered choice.
Status check_import_source(ImportState& state, const std::filesystem::path& path);

// A chosen folder, or a chosen file: its canonical folder and its name.
struct ChosenSource {
    std::filesystem::path folder;
    std::optional<std::string> file;  // set when a file was chosen
};
Result<ChosenSource> resolve_import_source(const std::filesystem::path& path);

// The canonical path of `name` inside `folder` (a canonical folder), when
// it is a plain name of a regular file directly inside it. When `allowed`
// is set, only that name is accepted.
Result<std::filesystem::path> resolve_source_file(const std::filesystem::path& folder,
                                                  const std::optional<std::string>& allowed, std::string_view name);

// ".gguf" for "Model.GGUF": from the last '.' on, ASCII lower case; none
// without a '.'.
std::optional<std::string> file_kind(std::string_view name);
// .gguf .safetensors .json .ckpt .pt .pth .bin, in any letter case.
bool is_model_extension(std::string_view name);

struct ImportEntry {
    std::string name;
    std::uint64_t size_bytes = 0;
    static constexpr std::string_view json_name = "ImportEntry";
    static constexpr auto json_fields = std::make_tuple(json::field("name", &ImportEntry::name),
                                                        json::field("sizeBytes", &ImportEntry::size_bytes));
};

struct ImportListing {
    bool is_dir = false;
    std::string base;
    std::vector<ImportEntry> entries;
    static constexpr std::string_view json_name = "ImportListing";
    static constexpr auto json_fields =
        std::make_tuple(json::field("isDir", &ImportListing::is_dir), json::field("base", &ImportListing::base),
                        json::field("entries", &ImportListing::entries));
};

inline constexpr std::size_t k_longest_import_listing = 500;

// The files the chosen path offers: hidden names never, other kinds only
// with `all`; at most 500 (the first the system lists), sorted by name.
Result<ImportListing> list_import_source(const std::filesystem::path& path, bool all);

}  // namespace quill::local_ai
