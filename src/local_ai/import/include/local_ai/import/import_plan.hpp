// What the page asks an import to bring in, and the checked plan of it: every
// source resolved inside the chosen folder, every destination name checked
// and free, every digest in canonical form. Nothing on disk changes here.
//
// Pure functions over the file system; thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/result.hpp"
#include "core/strict_json.hpp"
#include "models/model_store.hpp"

namespace quill::local_ai {

// persistent format (JSON strings "copy", "reference"): never renumber
enum class ImportMode : std::uint8_t { copy, reference };

struct ImportFile {
    std::string from;                   // the source's name in the chosen folder
    std::string file;                   // its name in the model's folder
    std::optional<std::string> sha256;  // expected digest; blank or absent: no check
    static constexpr std::string_view json_name = "ImportFile";
    static constexpr auto json_fields =
        std::make_tuple(json::field("from", &ImportFile::from), json::field("file", &ImportFile::file),
                        json::field("sha256", &ImportFile::sha256));
};

struct ImportRequest {
    models::ModelRuntime runtime = models::ModelRuntime::text;
    std::string id;
    std::string source;  // the path the pick returned
    std::vector<ImportFile> files;
    ImportMode mode = ImportMode::copy;
    static constexpr std::string_view json_name = "ImportRequest";
    static constexpr auto json_fields = std::make_tuple(
        json::field("runtime", &ImportRequest::runtime), json::field("id", &ImportRequest::id),
        json::field("source", &ImportRequest::source), json::field("files", &ImportRequest::files),
        json::field_or_default("mode", &ImportRequest::mode));
};

struct ImportPlanItem {
    std::filesystem::path source;       // canonical
    std::filesystem::path destination;  // model folder / file
    std::string file;
    std::optional<std::string> expected_sha256;  // 64 lower-case hex digits
    std::uint64_t size = 0;
    // The source as the plan saw it; the run reads only this very file.
    std::uint64_t device = 0, inode = 0;
};

struct ImportPlan {
    std::filesystem::path model_folder;
    std::vector<ImportPlanItem> items;
    bool creates_folder = false;  // every runtime but "text"
};

inline constexpr std::size_t k_most_import_files = 64;
inline constexpr std::uint64_t k_largest_json_import = 64ull << 20;
inline constexpr std::uint64_t k_largest_import = 512ull << 30;

// `target_root` is the runtime's folder under local-models.
Result<ImportPlan> plan_import(const std::filesystem::path& target_root, const ImportRequest& request);

// "import:<id>" first, then each destination path as text, each once.
std::vector<std::string> import_registry_keys(std::string_view model_key, const ImportPlan& plan);

}  // namespace quill::local_ai

namespace quill::json {
// "copy" or "reference"; anything else: "unknown variant `x`, expected one
// of `copy`, `reference`".
template <>
inline constexpr auto enum_names<local_ai::ImportMode> = names_of<local_ai::ImportMode>(
    {{local_ai::ImportMode::copy, "copy"}, {local_ai::ImportMode::reference, "reference"}});
}  // namespace quill::json
