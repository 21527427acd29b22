// The updater harnesses' world: the configured key, the downloaded package
// on disk in a private temporary folder, and the application's version.
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "fuzz_target.hpp"
#include "shell/plugins/updater/minisign.hpp"
#include "shell/plugins/updater/version_order.hpp"
#include "updater_seed.hpp"

namespace fuzz::updater {

struct World {
    std::filesystem::path root, package;
    shell::plugins::minisign::PublicKey key;
    shell::SemVer current;
};

inline World& world() {
    static World* w = [] {
        namespace fs = std::filesystem;
        std::string tmpl = (fs::temp_directory_path() / "quill-fuzz-updater-XXXXXX").string();
        fuzz::require(::mkdtemp(tmpl.data()) != nullptr, "a private temporary folder");
        auto* made = new World{fs::path(tmpl), fs::path(tmpl) / "updates" / "package", {}, {}};
        std::atexit([] { std::error_code ec; fs::remove_all(world().root, ec); });
        fs::create_directories(made->package.parent_path());
        std::ofstream(made->package, std::ios::binary) << k_package;
        auto key = shell::plugins::minisign::parse_public_key_base64(k_pubkey_setting);
        fuzz::require(key.has_value(), "the seed key reads");
        made->key = *key;
        auto current = shell::plugins::parse_version(k_current_version);
        fuzz::require(current.has_value(), "the application's version reads");
        made->current = *current;
        return made;
    }();
    return *w;
}

}  // namespace fuzz::updater
