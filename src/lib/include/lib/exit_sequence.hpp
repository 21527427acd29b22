// The exit sequence: what runs after the run loop has ended, before the
// process ends, so that no child process or server outlives the
// application and no discovery file announces a server that is gone.
//
// The steps run in a fixed order, each once:
//   1 "mcp-discovery"    delete mcp.json from the configuration folder
//   2 "decision-server"  stop the decision model's Python server
//   3 "python-job"       kill the running Python job
//   4 "pool-proxies"     stop every running pool proxy
//   5 "pool-lending"     stop this computer's lending (proxy and RPC worker)
//   6 "media-job"        kill the running media job
//   7 "lora-job"         kill the running LoRA training job
//   8 "job-registry"     kill every process still in the job-process registry
// The local servers are not stopped here: they are tasks of this process
// and end with it, and their stop sequence would only announce an empty
// session list to a page that is already gone (mcp.json, the one trace they
// leave outside the process, goes in step 1).
// A step looks its state up with try_state() and skips a state that is not
// registered. No step waits for a busy lock, reports anything or stops the
// steps after it: a step that throws is logged and the next one runs.
//
// Runs on the main thread after the loop has ended.
#pragma once

#include <atomic>
#include <functional>
#include <string_view>
#include <vector>

#include "shell/app_handle.hpp"

namespace quill {

struct ExitStep {
    std::string_view name;
    std::function<void(shell::AppHandle& app)> run;
};

// The application's steps in their order.
std::vector<ExitStep> exit_steps();

// Runs `steps` in order; a throwing step does not stop the ones after it.
void run_exit_steps(shell::AppHandle& app, const std::vector<ExitStep>& steps);

// Runs the steps the first time only; later calls do nothing (the shell may
// report its exit more than once). Thread-safe.
class ExitSequence {
public:
    explicit ExitSequence(std::vector<ExitStep> steps = exit_steps()) : steps_(std::move(steps)) {}
    // True when this call ran the steps.
    bool run(shell::AppHandle& app);

private:
    std::vector<ExitStep> steps_;
    std::atomic<bool> done_{false};
};

}  // namespace quill
