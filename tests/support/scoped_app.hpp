// A headless application with its folders under a temporary home, and
// the shell core's pattern scopes at hand.
#pragma once

#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "core/log.hpp"
#include "headless_app.hpp"
#include "shell/scope/pattern_fs_scope.hpp"
#include "temp_home.hpp"

namespace quill::testing {

class ScopedApp : public shell::testing::HeadlessApp {
public:
    using HeadlessApp::HeadlessApp;
    shell::scope::PatternFsScope& scope() { return page_scope(); }
    shell::scope::PatternFsScope& assets() { return asset_patterns(); }
};

// Collects warnings while it lives.
class LogCapture {
public:
    LogCapture() {
        previous_ = log::set_observer([this](const log::Record& r) {
            std::lock_guard lock(mutex_);
            if (r.level == log::Level::warn) warnings_.push_back(r.target + ": " + r.message);
        });
    }
    ~LogCapture() { log::set_observer(previous_); }
    std::vector<std::string> warnings() const {
        std::lock_guard lock(mutex_);
        return warnings_;
    }

private:
    log::Observer previous_;
    mutable std::mutex mutex_;
    std::vector<std::string> warnings_;
};

inline std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace quill::testing
