/*
 * Keeps the table of known Python models as JSON texts and turns one of them into a checked
 * Manifest. A lookup by id is followed by strict parsing, decoding, and then rules for the
 * repository, the revision and each file's path, digest and source. Paths and URLs are later built
 * from these fields by plain joining, so they depend on the rules applied here. Tests can replace
 * the table, and the mutex guards that replacement.
 */
#include "python_job/model_manifest.hpp"

#include <memory>
#include <mutex>

#include "models/download_settings.hpp"

namespace quill::python_job {
namespace {

constexpr std::string_view k_placeholder =
    "Unpublished: the weights and the model's source at a pinned commit are mirrored to this repository "
    "before release; the revision and the file list are filled in then.";

// The empty revision and file list pass loading but keep manifest_available false, so the model is
// known yet cannot be downloaded.
ManifestEntry placeholder(std::string_view id, std::string_view repo) {
    json::Json text = json::Json::object();
    text["id"] = id;
    text["repo"] = repo;
    text["revision"] = "";
    text["placeholder"] = k_placeholder;
    text["files"] = json::Json::array();
    return {std::string(id), text.dump()};
}

// Keeps empty parts: "a//b" gives "a", "" and "b", which lets is_safe_part reject doubled or
// trailing slashes. Even empty text yields one part, so front() and back() are valid on the
// result. The parts are views into text, which must outlive them.
std::vector<std::string_view> split(std::string_view text, char sep) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        const std::size_t at = text.find(sep, start);
        parts.push_back(text.substr(start, at == std::string_view::npos ? at : at - start));
        if (at == std::string_view::npos) return parts;
        start = at + 1;
    }
}

// Takes exactly 40 lowercase hex digits, so a branch name or a shortened commit fails.
bool is_full_commit(std::string_view text) {
    if (text.size() != 40) return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

bool is_digest(std::string_view text) {
    if (text.size() != 64) return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

// Looser than obeys_path_rule: a path in another repository needs no src or weights root and no
// listed extension.
bool source_path_ok(std::string_view path) {
    if (path.size() > 299) return false;
    for (auto part : split(path, '/'))
        if (!is_safe_part(part)) return false;
    return true;
}

// file.from must be set. The joined path puts the file's own top folder before the remote file
// name, so that name meets the extension rule too: "weights/x.json" taken from "a/b.bin" gives
// "weights/b.bin" and fails.
bool source_ok(const ModelFile& file) {
    const FileSource& source = *file.from;
    const auto own = split(file.path, '/');
    const auto theirs = split(source.path, '/');
    const std::string joined = std::string(own.front()) + "/" + std::string(theirs.back());
    return obeys_path_rule(joined) && obeys_repo_rule(source.repo) && is_full_commit(source.revision) &&
           source_path_ok(source.path);
}

std::mutex g_override_mutex;
std::shared_ptr<const std::vector<ManifestEntry>> g_override;  // guarded by g_override_mutex

}  // namespace

const std::vector<ManifestEntry>& builtin_model_manifests() {
    static const std::vector<ManifestEntry> table = {
        placeholder("unirig", "quillmark/UniRig"),
        placeholder("triposplat", "quillmark/TripoSplat"),
        placeholder("anigen", "quillmark/AniGen"),
        placeholder("hi3d", "quillmark/Hi3D"),
        placeholder("hunyuan3d-2.1", "quillmark/Hunyuan3D-2.1"),
        placeholder("hy-nomas", "quillmark/Hy-Nomas"),
        placeholder("matrix-game-4", "quillmark/Matrix-Game-4"),
        placeholder("wevisone-vl-2b", "quillmark/WeVisOne-VL-2B"),
        placeholder("unimate", "quillmark/UniMate"),
        placeholder("fish-speech-s2-pro", "quillmark/Fish-Speech-S2-Pro"),
        placeholder("aitoolkit-klein-4b", "quillmark/ai-toolkit"),
        placeholder("aitoolkit-klein-9b", "quillmark/ai-toolkit"),
        placeholder("triposg", "quillmark/TripoSG"),
        placeholder("uniforge3d", "quillmark/UniForge3D"),
        placeholder("infinisplat-v2", "quillmark/InfiniSplat-v2"),
    };
    return table;
}

// Returns a copy made under the lock, so callers can loop over it while another thread swaps the
// override.
std::vector<ManifestEntry> model_manifests() {
    std::lock_guard lock(g_override_mutex);
    return g_override ? *g_override : builtin_model_manifests();
}

// Passing std::nullopt brings the built-in table back, while an empty vector is an override with
// no models.
void test_override_model_manifests(std::optional<std::vector<ManifestEntry>> entries) {
    std::lock_guard lock(g_override_mutex);
    g_override = entries ? std::make_shared<const std::vector<ManifestEntry>>(std::move(*entries)) : nullptr;
}

// Refusing a leading dot shuts out "." and ".." along with hidden names, so joined parts cannot
// climb out of a folder.
bool is_safe_part(std::string_view part) {
    if (part.empty() || part.front() == '.') return false;
    for (char c : part)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
              c == '_'))
            return false;
    return true;
}

bool obeys_repo_rule(std::string_view repo) {
    const auto parts = split(repo, '/');
    return parts.size() == 2 && is_safe_part(parts[0]) && is_safe_part(parts[1]);
}

// Needs a file below src or weights: "config.json" fails and "src/config.json" passes. LICENSE is
// the one name accepted without a listed extension, and a length of 299 is still allowed.
bool obeys_path_rule(std::string_view path) {
    if (path.size() > 299) return false;
    const auto parts = split(path, '/');
    if (parts.size() < 2 || (parts.front() != "src" && parts.front() != "weights")) return false;
    for (auto part : parts)
        if (!is_safe_part(part)) return false;
    const std::string_view last = parts.back();
    if (last == "LICENSE") return true;
    for (std::string_view ext : {".py", ".yaml", ".yml", ".json", ".safetensors", ".txt", ".md", ".cu", ".jinja"})
        if (last.ends_with(ext)) return true;
    return false;
}

Result<Manifest> load_python_model_manifest(std::string_view id) {
    std::optional<std::string> text;
    // There is no early exit, so if an id is repeated the last entry wins.
    for (auto& entry : model_manifests())
        if (entry.id == id) text = entry.json_text;
    if (!text) return fail(std::string(id) + " is not a Python model the app knows");
    auto parsed = json::parse_strict(*text);
    if (!parsed) return fail("model manifest: " + parsed.error());
    auto manifest = json::decode<Manifest>(*parsed);
    if (!manifest) return fail("model manifest: " + manifest.error());
    if (!obeys_repo_rule(manifest->repo)) return fail("model manifest: bad repo " + manifest->repo);
    if (!manifest->revision.empty() && !is_full_commit(manifest->revision))
        return fail("model manifest: the revision must be a full commit");
    for (const auto& file : manifest->files) {
        if (!obeys_path_rule(file.path) || !is_digest(file.sha256)) return fail("model manifest: bad file " + file.path);
        if (file.from && !source_ok(file)) return fail("model manifest: bad source for " + file.path);
    }
    return manifest;
}

bool manifest_available(const Manifest& manifest) { return !manifest.revision.empty() && !manifest.files.empty(); }

// The parts are joined without escaping, relying on the character rules applied at load. When a
// source is set, the repository, revision and path all come from it and not from the manifest.
std::string python_model_file_url(const Manifest& manifest, const ModelFile& file) {
    const std::string hub = "https://" + models::download_settings().hub_host;
    if (file.from) return hub + "/" + file.from->repo + "/resolve/" + file.from->revision + "/" + file.from->path;
    return hub + "/" + manifest.repo + "/resolve/" + manifest.revision + "/" + file.path;
}

}  // namespace quill::python_job
