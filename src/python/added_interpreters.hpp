// Adding an interpreter the user picks, and forgetting one.
//
// Blocking (a dialog, a probe, file writes): run on the blocking pool.
// Thread-safe: python.json is rewritten under the settings lock.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "core/result.hpp"
#include "python/probe.hpp"
#include "python/python_records.hpp"
#include "shell/app_handle.hpp"

namespace quill::python {

// Asks for a folder (titled `title`), finds the interpreter in it
// (venv_python), probes it and appends its path to python.json unless it is
// there already. None when the user cancels. Failures: "no-python" (no
// interpreter in the folder), the probe's message, or the save's error.
Result<std::optional<Interpreter>> add_interpreter(shell::AppHandle& app, const std::string& title,
                                                   std::chrono::milliseconds deadline = k_probe_deadline);

// Removes every entry equal to `path` and saves the list, also when nothing
// was removed (so python.json exists afterwards). Fails with the save's error.
Status remove_interpreter(const shell::AppHandle& app, const std::string& path);

}  // namespace quill::python
