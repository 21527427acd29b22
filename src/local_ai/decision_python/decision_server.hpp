// Private to the Python server: starting, readying, asking and stopping it.
#pragma once

#include <filesystem>
#include <string>

#include "core/result.hpp"
#include "core/strict_json.hpp"
#include "shell/app_handle.hpp"
#include "local_ai/decision_python/tirn_python_state.hpp"

namespace quill::local_ai::decision_python {

// With the state's server lock held for the whole call: reuses the stored
// server when it runs `run` on `interpreter`, else starts one and waits
// until it is ready; then posts `request` and gives the answer. The caller
// has checked the interpreter and the model.
Result<json::Json> decide_with_decision_server(const shell::AppHandle& app, TirnPythonState& state,
                                               const std::filesystem::path& interpreter, const std::string& run,
                                               const json::Json& request);

// The last `count` lines of the file joined with "\n"; empty when it cannot
// be read.
std::string log_tail(const std::filesystem::path& path, std::size_t count);

// A wait status as the platform words it: "exit status: 1", "signal: 9
// (SIGKILL)".
std::string exit_status_text(int status);

}  // namespace quill::local_ai::decision_python
