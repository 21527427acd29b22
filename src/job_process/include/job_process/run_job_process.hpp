// One job process from start to reaped: its own process group and working
// folder, TMPDIR set to that folder's parent, standard output streamed as
// text to a callback while it runs, standard error kept as a bounded tail,
// the raw wait status at the end.
//
// Blocking: run it on the blocking pool. One extra thread per call reads
// standard error. Other threads may kill the child only through
// kill_job_process while it is registered.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.hpp"
#include "core/unique_fd.hpp"

namespace quill::job_process {

struct JobCommand {
    std::filesystem::path program;
    std::vector<std::string> args;
    std::filesystem::path work_dir;                    // must exist; the caller owns it
    std::optional<std::filesystem::path> input;        // standard input; none: the null device
    std::vector<std::pair<std::string, std::string>> env;  // set after TMPDIR, in order
};

struct JobProcessOutcome {
    // The raw wait status: low 7 bits 0 means an exit with the code in bits
    // 8-15, otherwise the low 7 bits are the signal that ended the child.
    std::int32_t status = 0;
    // The last 1,048,576 bytes (at most) of standard error, invalid UTF-8
    // replaced by U+FFFD.
    std::string stderr_text;
};

// Receives each decoded piece of standard output as it arrives (never
// empty), on the thread that runs run_job_process.
using OutputCallback = std::function<void(std::string_view text)>;

// Runs the job to its end. `pid_slot` holds the child's id while it runs and
// 0 before and after; `cancel` is read once, right after the start (a set
// flag kills the child at once, and the outcome reports its status).
// Failures: "open input: <error>", "could not start the generator: <error>"
// (nothing was registered), or the wait's system error. A non-zero exit or a
// signal is not a failure: the caller reads `status`.
Result<JobProcessOutcome> run_job_process(const JobCommand& command, std::atomic<std::int32_t>& pid_slot,
                                          const std::atomic<bool>& cancel, const OutputCallback& on_output);

// Body of the standard-error reader: reads to the end (or a read error),
// keeps the text bounded to about 2 MiB while reading and returns at most
// its last MiB. An empty descriptor gives empty text. Closes the pipe.
std::string read_job_stderr(UniqueFd pipe);

// The TMPDIR a job in `work_dir` gets: the folder's parent, or the folder
// itself when it has none.
std::filesystem::path job_temp_dir(const std::filesystem::path& work_dir);

}  // namespace quill::job_process
