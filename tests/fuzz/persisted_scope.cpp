// The saved file scope (shell/scope PersistedScope) on any file content: the
// file ".persisted-scope" in the data folder, in a private temporary folder,
// restored into the page's scope at start as the application does. The
// restored scope then answers for the paths the page asks about, and is
// saved after a grant and read back the same.
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "fuzz_target.hpp"
#include "scratch_folder.hpp"
#include "shell/scope/pattern_fs_scope.hpp"
#include "shell/scope/persisted_scope.hpp"

namespace {

namespace fs = std::filesystem;
using namespace shell::scope;

struct World {
    fs::path root, file;
};

const World& world() {
    static const World w = [] {
        const fs::path root = fuzz::scratch_folder("scope");
        fs::create_directories(root / "home" / "Film" / "media");
        fs::create_directories(root / "data");
        std::ofstream(root / "home" / "Film" / "scene 1.sp.txt") << "x";
        return World{root, root / "data" / std::string(k_persisted_scope_file)};
    }();
    return w;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    (void)world();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const World& w = world();
    std::ofstream(w.file, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);

    PatternFsScope scope;
    auto persisted = PersistedScope::attach(scope, w.file);
    const auto parsed = parse_persisted_scope(bytes);
    fuzz::require(parsed ? persisted->restored() == *parsed : persisted->restored() == PatternLists{},
                  "the scope starts from the file, or empty when it is malformed");
    for (const fs::path& p : {w.root / "home" / "Film" / "scene 1.sp.txt", w.root / "home" / "Film" / "media" / "new.png",
                              w.root / "home" / ".ssh" / "id", fs::path("/etc/passwd")}) {
        (void)scope.is_allowed(p);
        (void)scope.is_forbidden(p);
    }

    // A grant saves the whole scope, which reads back as it stands.
    scope.allow_directory(w.root / "home" / "Film", true);
    std::ifstream in(w.file, std::ios::binary);
    const std::string saved((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto back = parse_persisted_scope(saved);
    fuzz::require(back.has_value(), "the saved scope reads");
    fuzz::require(*back == scope.snapshot(), "as the scope it was saved from");
    fuzz::require(scope.is_allowed(w.root / "home" / "Film" / "scene 1.sp.txt") ||
                      scope.is_forbidden(w.root / "home" / "Film" / "scene 1.sp.txt"),
                  "a granted file is allowed unless the restored scope forbids it");
    return 0;
}
