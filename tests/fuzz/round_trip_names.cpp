// The round trip's names and paths (src/round_trip): the name the page sends
// with a file, decoded and stored as the command does (begin_round_trip on
// percent_decode_name of the header), and a path the page passes back to
// list, read and end a work folder.
// Input: "<name header>\n<path>". The path is taken as written, except that
// a leading "@" stands for the folder just begun and a lone "#" for the file
// just stored (the page only learns those from the reply).
//
// The root lies in a private temporary folder beside the user's own files,
// with another program's work folder holding a saved file and a link out of
// the root. Nothing outside the root may be read or removed, and a stored
// name must be one the page can bring back.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "fuzz_target.hpp"
#include "scratch_folder.hpp"
#include "core/utf8.hpp"
#include "round_trip/kinds.hpp"
#include "round_trip/work_files.hpp"
#include "round_trip/work_names.hpp"

namespace {

namespace fs = std::filesystem;
namespace rt = quill::round_trip;

struct World {
    fs::path top;
    fs::path root;
};

World* world = nullptr;

void write_file(const fs::path& path, std::string_view text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

bool inside(const fs::path& folder, const fs::path& path) {
    auto f = folder.begin(), p = path.begin();
    for (; f != folder.end(); ++f, ++p)
        if (p == path.end() || *p != *f) return false;
    return true;
}

void make_world() {
    world = new World{fs::canonical(fuzz::scratch_folder("rt")), {}};
    world->root = world->top / "round-trip";
    write_file(world->top / "home" / "secret.png", "secret");
    write_file(world->root / "rt-1" / "saved.png", "saved");
    fs::create_symlink(world->top / "home" / "secret.png", world->root / "rt-1" / "link.png");
    // Relative paths are taken from the folder above the root.
    fuzz::require(::chdir(world->top.c_str()) == 0, "the working folder");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    make_world();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const World& w = *world;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto nl = input.find('\n');
    const std::string_view header = input.substr(0, nl);
    const std::string_view rest = nl == std::string_view::npos ? std::string_view() : input.substr(nl + 1);

    // The stored name: one component, valid UTF-8, of a kind the page can
    // bring back, short enough for a file and the editor's files beside it.
    const std::string decoded = rt::percent_decode_name(header);
    auto name = rt::work_file_name(decoded);
    if (name) {
        // Blender's backup and temporary add one byte ("<name>1", "<name>@").
        fuzz::require(!name->empty() && name->size() + 1 <= 255, "a name fits beside its .blend1");
        fuzz::require(name->find_first_of("/\\") == std::string::npos && !name->starts_with('.'),
                      "a name is one visible component");
        fuzz::require(quill::decode_utf8_lossy(*name) == *name, "a name is valid UTF-8");
        fuzz::require(rt::is_round_trip_kind(*name), "a name keeps a round-trip kind");
    }

    // The body is the whole input, so it is never empty.
    auto begun = rt::begin_round_trip(w.root, std::span(data, size), decoded);
    fuzz::require(begun.has_value() == name.has_value(), "a file is stored exactly when its name is");
    if (begun) {
        const fs::path file(begun->path);
        fuzz::require(file.parent_path() == fs::path(begun->dir) && fs::path(begun->dir).parent_path() == w.root,
                      "the file lies in a new folder of the root");
        fuzz::require(file.filename() == *name, "under its work-file name");
        fuzz::require(read_file(file) == input, "holding what the page sent");
        auto listed = rt::scan_work_folder(w.root, begun->dir);
        fuzz::require(listed && listed->size() == 1 && listed->front().name == *name, "and it is listed");
    }

    std::string path(rest);
    if (begun && path == "#") path = begun->path;
    else if (begun && path.starts_with('@')) path = begun->dir + path.substr(1);
    std::error_code ec;
    const fs::path real = fs::canonical(fs::path(path), ec);

    if (auto listed = rt::scan_work_folder(w.root, path))
        for (const auto& f : *listed) {
            std::error_code listed_ec;
            const fs::path at = fs::canonical(f.path, listed_ec);
            fuzz::require(!listed_ec && inside(w.root, at), "a listed file lies in the root");
        }
    if (auto bytes = rt::read_work_file(w.root, path))
        fuzz::require(std::string(bytes->begin(), bytes->end()) != "secret", "no file outside the root is read");

    // Ending removes a whole tree, so only a path in the temporary folder,
    // and not in the other program's work folder, is handed to it; one
    // outside the temporary folder must be refused by the same resolve.
    bool ended_own = false;
    const fs::path other = w.root / "rt-1";
    if (ec || !inside(w.top, real)) {
        fuzz::require(!rt::resolve_round_trip_file(w.root, path), "a path outside the root is refused");
    } else if (real != other && !inside(other, real)) {
        if (rt::end_round_trip(w.root, path)) {
            fuzz::require(real.parent_path() == w.root, "only a work folder is ended");
            ended_own = begun && real == fs::path(begun->dir);
        }
    }
    fuzz::require(fs::exists(w.top / "home" / "secret.png") && fs::exists(other / "saved.png"),
                  "the user's files and other work folders stay");
    if (begun && !ended_own)
        fuzz::require(rt::end_round_trip(w.root, begun->dir).has_value(), "the page ends its own round trip");
    return 0;
}
