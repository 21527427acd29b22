/*
 * Reads and writes the list of added interpreters in python.json. Loading turns every failure into
 * an empty list, while saving reports its failures. update_python_settings joins the two under a
 * lock, which neither of them takes when called alone.
 */
#include "python/python_settings.hpp"

#include <fstream>
#include <mutex>
#include <sstream>

#include "core/private_files.hpp"
#include "core/strict_json.hpp"

namespace quill::python {
namespace fs = std::filesystem;

namespace {

// persistent format: python.json (doc/python.md)
struct Saved {
    std::vector<std::string> added;
    static constexpr std::string_view json_name = "Saved";
    // The key as it stands on disk: under another name, existing files would load as an empty
    // list.
    static constexpr auto json_fields = std::make_tuple(json::field("added", &Saved::added));
};

std::mutex& settings_mutex() {
    static std::mutex m;
    return m;
}

}  // namespace

std::optional<fs::path> python_settings_path(const shell::AppHandle& app) {
    const fs::path& config = app.dirs().config;
    if (config.empty()) return std::nullopt;
    return config / k_python_settings_file;
}

std::vector<std::string> load_python_settings(const shell::AppHandle& app) {
    auto path = python_settings_path(app);
    if (!path) return {};
    std::ifstream in(*path, std::ios::binary);
    if (!in) return {};
    std::ostringstream text;
    // An empty file puts no characters into the text, which then fails to parse and gives an empty
    // list.
    text << in.rdbuf();
    if (in.bad()) return {};
    auto parsed = json::parse_strict(text.str());
    if (!parsed) return {};
    auto saved = json::decode<Saved>(*parsed);
    if (!saved) return {};
    return std::move(saved->added);
}

Status save_python_settings(const shell::AppHandle& app, const std::vector<std::string>& added) {
    auto path = python_settings_path(app);
    if (!path) return fail("no config folder");
    std::error_code ec;
    fs::create_directories(path->parent_path(), ec);
    if (ec) return fail(io_error_text(ec));
    std::string text;
    try {
        text = json::encode(Saved{added}).dump(2);
    } catch (const std::exception& e) {  // a path that is not valid UTF-8
        return fail(e.what());
    }
    if (auto written = write_file_atomic(*path, text); !written) return fail(io_error_text(written.error()));
    return {};
}

Status update_python_settings(const shell::AppHandle& app,
                              const std::function<bool(std::vector<std::string>& added)>& change) {
    // Held across load, change and save, so that two callers cannot both start from the same list
    // and lose one edit. The mutex is not recursive: `change` must not call update_python_settings
    // itself.
    std::lock_guard lock(settings_mutex());
    auto added = load_python_settings(app);
    // Nothing to save counts as success, and the file is left untouched.
    if (!change(added)) return {};
    return save_python_settings(app, added);
}

}  // namespace quill::python
