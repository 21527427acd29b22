// Runs a short outside program (an interpreter probe, nvidia-smi) with a
// deadline: standard input from the null device, standard output captured
// (the first 262,144 bytes kept, the rest drained and dropped), standard
// error discarded.
//
// The program leads a process group of its own. At the deadline the whole
// group is killed and the drain is stopped, so neither a hanging program nor
// a child of it that keeps the output pipe open can hold the caller past the
// deadline. Runs are not recorded in the job-process registry: the caller
// ends them itself.
//
// Blocking; thread-safe (each call owns its child and its drain thread).
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace quill::python {

inline constexpr std::size_t k_captured_output_bytes = 262'144;

struct ShortCommand {
    std::filesystem::path program;
    std::vector<std::string> args;
    std::optional<std::filesystem::path> work_dir;
};

// The program ended; its captured output as text (invalid UTF-8 replaced),
// whatever its exit status.
struct RunFinished {
    std::string output;
};
// The deadline passed first; the group was killed and the program reaped.
struct RunTimedOut {};
// The start (or a poll of the child) failed: the system's error text.
struct RunFailed {
    std::string error;
};
using RunOutcome = std::variant<RunFinished, RunTimedOut, RunFailed>;

RunOutcome run_with_deadline(const ShortCommand& command, std::chrono::milliseconds deadline);

}  // namespace quill::python
