#include "lib/exit_sequence.hpp"

#include <exception>
#include <filesystem>
#include <system_error>

#include "core/log.hpp"

namespace quill {

namespace {

constexpr std::string_view k_log = "quill_mark_lib";

// Deletes the MCP discovery file; a missing file or folder is fine.
void remove_mcp_discovery_file(shell::AppHandle& app) {
    const auto& config = app.dirs().config;
    if (config.empty()) return;
    std::error_code ec;
    std::filesystem::remove(config / "mcp.json", ec);
}

// Steps whose areas do not keep children yet: nothing of theirs can be
// running. Each is replaced by its area's stop function when that area
// starts processes.
void nothing_running(shell::AppHandle&) {}

}  // namespace

std::vector<ExitStep> exit_steps() {
    return {
        {"mcp-discovery", remove_mcp_discovery_file},
        {"decision-server", nothing_running},
        {"python-job", nothing_running},
        {"pool-proxies", nothing_running},
        {"pool-lending", nothing_running},
        {"media-job", nothing_running},
        {"lora-job", nothing_running},
        {"job-registry", nothing_running},
    };
}

void run_exit_steps(shell::AppHandle& app, const std::vector<ExitStep>& steps) {
    for (const auto& step : steps) {
        try {
            step.run(app);
        } catch (const std::exception& e) {
            log::warn(k_log, "exit step {} failed: {}", step.name, e.what());
        } catch (...) {
            log::warn(k_log, "exit step {} failed", step.name);
        }
    }
}

bool ExitSequence::run(shell::AppHandle& app) {
    if (done_.exchange(true)) return false;
    run_exit_steps(app, steps_);
    return true;
}

}  // namespace quill
