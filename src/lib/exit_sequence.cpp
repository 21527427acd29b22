/*
 * Builds the list of shutdown steps and runs it once, so that a step that throws costs only
 * itself. ExitSequence::run guards the list with an atomic flag and hands it to run_exit_steps,
 * which calls the steps one after another on the caller's thread.
 */
#include "lib/exit_sequence.hpp"

#include <exception>

#include "core/log.hpp"
#include "job_process/job_registry.hpp"
#include "local_ai/pool/pool_state.hpp"
#include "local_media/local_media_state.hpp"
#include "lora/lora_state.hpp"
#include "mcp/mcp_discovery.hpp"
#include "python_job/python_job_state.hpp"
#include "local_ai/decision_python/tirn_python_state.hpp"

namespace quill {

namespace {

constexpr std::string_view k_log = "quill_mark_lib";

}  // namespace

// The registry step stays last: it sweeps up job processes that the more specific steps before it
// left running.
std::vector<ExitStep> exit_steps() {
    return {
        {"mcp-discovery", [](shell::AppHandle& app) { mcp::remove_mcp_discovery(app); }},
        {"decision-server",
         [](shell::AppHandle& app) {
             if (auto* state = app.try_state<local_ai::decision_python::TirnPythonState>()) local_ai::decision_python::stop_tirn_python_at_exit(*state);
         }},
        {"python-job",
         [](shell::AppHandle& app) {
             if (auto* state = app.try_state<python_job::PythonJobState>()) python_job::kill_python_job_at_exit(*state);
         }},
        {"pool-proxies", [](shell::AppHandle&) { local_ai::pool::stop_all_pool_proxies(); }},
        {"pool-lending",
         [](shell::AppHandle& app) {
             if (auto* state = app.try_state<local_ai::pool::PoolState>())
                 local_ai::pool::shutdown_lending_at_exit(*state);
         }},
        {"media-job",
         [](shell::AppHandle& app) {
             if (auto* state = app.try_state<local_media::LocalMediaState>()) local_media::kill_media_job_at_exit(*state);
         }},
        {"lora-job",
         [](shell::AppHandle& app) {
             if (auto* state = app.try_state<lora::LoraTrainState>()) lora::kill_lora_job_at_exit(*state);
         }},
        {"job-registry", [](shell::AppHandle&) { job_process::kill_all_job_processes(); }},
    };
}

void run_exit_steps(shell::AppHandle& app, const std::vector<ExitStep>& steps) {
    for (const auto& step : steps) {
        try {
            step.run(app);
        } catch (const std::exception& e) {
            log::warn(k_log, "exit step {} failed: {}", step.name, e.what());
        } catch (...) {
            // A thrown value that is not a std::exception carries no message to read, so the
            // step's name is all that can be logged.
            log::warn(k_log, "exit step {} failed", step.name);
        }
    }
}

bool ExitSequence::run(shell::AppHandle& app) {
    // exchange sets the flag and returns its old value in one step, so of two simultaneous calls
    // just one sees false and goes on. The flag is set before the steps start, so the other call
    // may return while they are still running.
    if (done_.exchange(true)) return false;
    run_exit_steps(app, steps_);
    return true;
}

}  // namespace quill
