/*
 * Turns an import request into a plan, or into the first error found. The request's id, file count
 * and source come first, then the model folder, then each file in the order given: its destination
 * name, its source, its size, whether its destination is free, and its digest. Each accepted file
 * becomes an item that carries the identity and size the run later compares with the file it
 * opens. The registry keys are derived from the finished plan.
 */
#include "local_ai/import/import_plan.hpp"

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <set>
#include <system_error>

#include "core/io_result.hpp"
#include "core/private_files.hpp"
#include "local_ai/custom_files.hpp"
#include "models/download_registry.hpp"
#include "local_ai/import/import_source.hpp"

namespace quill::local_ai {
namespace {

namespace fs = std::filesystem;

// Looks at the name itself and doesn't follow a link, so a dangling link counts as occupying the
// place.
bool something_at(const fs::path& path) {
    std::error_code ec;
    return fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec;
}

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Trimmed, lower case, 64 hexadecimal digits; none when blank.
Result<std::optional<std::string>> canonical_digest(const std::optional<std::string>& given) {
    // No digest and a blank one both succeed with an empty optional, which checksum_matches in the
    // run treats as nothing to compare; a failure is kept for text that is present but malformed.
    if (!given) return std::optional<std::string>();
    std::string_view text = *given;
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    if (text.empty()) return std::optional<std::string>();
    std::string digest(text);
    for (char& c : digest)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // The length is taken after trimming: 64 digits followed by a newline pass, while the same
    // digits with a leading "0x" make 66 characters and fail.
    const bool hex = digest.size() == 64 && digest.find_first_not_of("0123456789abcdef") == std::string::npos;
    if (!hex) return fail("a sha256 must be 64 hex characters");
    return std::optional<std::string>(std::move(digest));
}

// The working names of downloads and imports: a file (or a link) placed
// under one of them would be taken for an unfinished download's partial
// file or validator, and written through or sent to a server.
bool working_file_name(std::string_view file) {
    return file.ends_with(".part") || file.ends_with(".validator") || file.ends_with(".import-part");
}

// The "files" runtime takes any extension but no subfolder, since the run creates the model folder
// and nothing below it. Other runtimes are held to the known model extensions. The check for
// working names comes after both branches, so it covers a name like "data.part" that the first
// branch lets through.
Status check_destination_name(models::ModelRuntime runtime, const std::string& file) {
    if (runtime == models::ModelRuntime::files) {
        auto path = validate_relative_path(file);
        if (!path) return fail(std::move(path.error()));
        if (file.find('/') != std::string::npos)
            return fail(file + ": an import keeps each file at the top of the model's folder");
    } else {
        auto name = models::validate_model_file_name(file);
        if (!name) return fail(std::move(name.error()));
        if (!is_model_extension(file))
            return fail(file + ": only .gguf, .safetensors, .json and PyTorch checkpoint files can be imported");
    }
    if (working_file_name(file))
        return fail(file + ": names ending in .part, .validator or .import-part are kept for unfinished downloads and "
                           "imports");
    return {};
}

}  // namespace

Result<ImportPlan> plan_import(const fs::path& target_root, const ImportRequest& request) {
    auto id = models::validate_custom_model_id(request.id);
    if (!id) return fail(std::move(id.error()));
    if (request.files.empty()) return fail("choose at least one file");
    if (request.files.size() > k_most_import_files)
        return fail("a model can have at most " + std::to_string(k_most_import_files) + " files");
    const bool text = request.runtime == models::ModelRuntime::text;
    if (text && request.files.size() != 1) return fail("a text model is one .gguf file");
    auto source = resolve_import_source(request.source);
    if (!source) return fail(std::move(source.error()));

    ImportPlan plan;
    plan.creates_folder = !text;
    // A text model is a single file directly in the runtime's folder, which it shares with others;
    // any other model gets a folder named by its id.
    plan.model_folder = text ? target_root : target_root / *id;
    // The folder must be new, because a failed run removes it again when it is empty.
    if (!text && something_at(plan.model_folder)) return fail("a model with this id is already on this device");

    std::set<std::string> seen;
    for (const ImportFile& f : request.files) {
        if (auto named = check_destination_name(request.runtime, f.file); !named) return fail(std::move(named.error()));
        // Kinds are compared in lower case, so "A.GGUF" may become "b.gguf" but not "b.bin"; two
        // names without a dot also match.
        if (file_kind(f.from) != file_kind(f.file)) return fail(f.from + " and " + f.file + " are different kinds of file");
        if (!seen.insert(f.file).second) return fail(f.file + " is listed twice");
        // This comparison is case-sensitive, so a text model's destination has to end in
        // lower-case ".gguf".
        if (text && !f.file.ends_with(".gguf")) return fail("a text model is one .gguf file");
        auto from = resolve_source_file(source->folder, source->file, f.from);
        if (!from) return fail(std::move(from.error()));
        struct stat st{};
        if (::stat(from->c_str(), &st) != 0)
            return fail("read " + f.from + ": " + errno_text());
        const auto size = static_cast<std::uint64_t>(st.st_size);
        if (size == 0) return fail(f.from + " is empty");
        // The limits are inclusive: a .json file of exactly 67108864 bytes (64 MiB) passes, and
        // one byte more is refused.
        const std::uint64_t largest = f.file.ends_with(".json") ? k_largest_json_import : k_largest_import;
        if (size > largest) return fail(f.from + " is too large");
        fs::path destination = plan.model_folder / f.file;
        if (something_at(destination)) return fail(f.file + " is already on this device");
        auto digest = canonical_digest(f.sha256);
        if (!digest) return fail(std::move(digest.error()));
        // Device and inode are recorded with the size because a path alone can come to name
        // another file before the run opens it.
        plan.items.push_back({std::move(*from), std::move(destination), f.file, std::move(*digest), size,
                              static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)});
    }
    return plan;
}

std::vector<std::string> import_registry_keys(std::string_view model_key, const ImportPlan& plan) {
    std::vector<std::string> keys{std::string(model_key)};
    // Seeded with the model key, so a destination key equal to it isn't added again; the vector
    // keeps the order while the set finds duplicates.
    std::set<std::string> seen{keys.front()};
    for (const ImportPlanItem& item : plan.items) {
        std::string key = models::path_key(item.destination);
        if (seen.insert(key).second) keys.push_back(std::move(key));
    }
    return keys;
}

}  // namespace quill::local_ai
