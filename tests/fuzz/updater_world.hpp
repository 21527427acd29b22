// The updater harnesses' world: the configured key, the downloaded package
// on disk in a private temporary folder, and the application's version.
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "fuzz_target.hpp"
#include "scratch_folder.hpp"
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
        const fs::path root = fuzz::scratch_folder("updater");
        auto* made = new World{root, root / "updates" / "package", {}, {}};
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
