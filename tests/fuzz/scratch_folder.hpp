// A private temporary folder for the files a harness hands its reader, made
// with mkdtemp and removed when the fuzzer or the replay exits.
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "fuzz_target.hpp"

namespace fuzz {

inline std::filesystem::path scratch_folder(std::string_view name) {
    namespace fs = std::filesystem;
    // Never destroyed, so it outlives every static that still names a folder.
    static auto* made = new std::vector<fs::path>;
    std::string tmpl = (fs::temp_directory_path() / ("quill-fuzz-" + std::string(name) + "-XXXXXX")).string();
    require(::mkdtemp(tmpl.data()) != nullptr, "a private temporary folder");
    if (made->empty())
        std::atexit([] {
            for (const fs::path& folder : *made) {
                std::error_code ec;
                fs::remove_all(folder, ec);
            }
        });
    made->emplace_back(tmpl);
    return made->back();
}

}  // namespace fuzz
