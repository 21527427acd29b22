// What belongs to each Python runner model: a manifest built into the
// application (the hub repository and commit, the files with their sizes
// and digests, and for some files another repository they come from), and
// the rules its texts must obey before any of them is joined to a path or a
// download address.
//
// The fifteen built-in manifests are placeholders without files until the
// models are published; tests may put manifests of their own in their
// place. Thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/result.hpp"
#include "core/strict_json.hpp"

namespace quill::python_job {

struct FileSource {
    std::string repo;
    std::string revision;
    std::string path;

    static constexpr std::string_view json_name = "FileSource";
    static constexpr auto json_fields =
        std::make_tuple(json::field("repo", &FileSource::repo), json::field("revision", &FileSource::revision),
                        json::field("path", &FileSource::path));
};

struct ModelFile {
    std::string path;  // '/'-separated, inside the model folder
    std::string sha256;
    std::uint64_t bytes = 0;
    std::optional<FileSource> from;

    static constexpr std::string_view json_name = "ModelFile";
    static constexpr auto json_fields =
        std::make_tuple(json::field("path", &ModelFile::path), json::field("sha256", &ModelFile::sha256),
                        json::field("bytes", &ModelFile::bytes), json::field("from", &ModelFile::from));
};

struct Manifest {
    std::string id;
    std::string repo;
    std::string revision;  // a full commit, or empty while unpublished
    std::vector<ModelFile> files;

    static constexpr std::string_view json_name = "Manifest";
    static constexpr auto json_fields =
        std::make_tuple(json::field("id", &Manifest::id), json::field("repo", &Manifest::repo),
                        json::field("revision", &Manifest::revision), json::field("files", &Manifest::files));
};

struct ManifestEntry {
    std::string id;
    std::string json_text;
};

const std::vector<ManifestEntry>& builtin_model_manifests();
// The manifests in use: the built-in ones unless a test replaced them.
std::vector<ManifestEntry> model_manifests();
void test_override_model_manifests(std::optional<std::vector<ManifestEntry>> entries);

// Non-empty, not beginning with ".", only ASCII letters, digits, "-", "."
// and "_".
bool is_safe_part(std::string_view part);
// Exactly two '/'-separated safe parts.
bool obeys_repo_rule(std::string_view repo);
// At most 299 bytes, at least two safe parts, the first "src" or "weights",
// the last ending in a known extension or exactly "LICENSE".
bool obeys_path_rule(std::string_view path);

// The parsed and checked manifest, or "<id> is not a Python model the app
// knows" or a "model manifest: " message.
Result<Manifest> load_python_model_manifest(std::string_view id);

bool manifest_available(const Manifest& manifest);

// The hub address + "/" + repository + "/resolve/" + revision + "/" + path,
// from the file's source when it has one.
std::string python_model_file_url(const Manifest& manifest, const ModelFile& file);

}  // namespace quill::python_job
