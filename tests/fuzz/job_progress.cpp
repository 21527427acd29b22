// The progress lines of job processes (src/job_process feed_progress_text,
// scan_error_lines, read_job_stderr) on any output a child may print.
//
// Input: a first byte, then the child's output. Standard output reaches the
// parser as run_job_process hands it over: read from the pipe a piece at a
// time (the first byte sets the size of each read, from 1 byte, as a child
// writing unbuffered gives, to 4081 of the reader's 4096), decoded as a
// UTF-8 stream, each decoded piece fed as the callers do, every event
// turned into its JSON as the page gets it. The same bytes then stand for
// standard error: a file in a private temporary folder read through
// read_job_stderr, whose text is scanned for the error lines after the end.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/unique_fd.hpp"
#include "core/utf8.hpp"
#include "fuzz_target.hpp"
#include "scratch_folder.hpp"
#include "job_process/job_lines.hpp"
#include "job_process/progress_line.hpp"
#include "job_process/run_job_process.hpp"
#include "job_process/utf8_stream.hpp"

namespace {

namespace fs = std::filesystem;
namespace jp = quill::job_process;

const fs::path& stderr_file() {
    static const fs::path path = [] {
        const fs::path root = fuzz::scratch_folder("job");
        return root / "stderr";
    }();
    return path;
}

void check_state(const jp::ProgressLineState& state) {
    fuzz::require(state.recent_errors.size() <= jp::k_recent_error_lines, "at most six recent error lines");
    for (const auto& line : state.recent_errors) fuzz::require(!line.empty(), "an error line is never empty");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    (void)stderr_file();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t read_size = 1 + std::size_t{data[0]} * 16;
    const std::string_view output(reinterpret_cast<const char*>(data) + 1, size - 1);

    jp::ProgressLineState state;
    const auto on_event = [](const jp::MediaEvent& event) {
        const auto text = jp::media_event_json(event).dump();
        fuzz::require(!text.empty(), "an event is JSON");
    };
    std::string pending;
    for (std::size_t at = 0; at < output.size(); at += read_size) {
        const std::string text = quill::decode_utf8_stream(pending, output.substr(at, read_size));
        if (!text.empty()) jp::feed_progress_text(state, text, on_event);
    }
    if (!pending.empty()) jp::feed_progress_text(state, quill::decode_utf8_lossy(pending), on_event);
    check_state(state);

    {
        std::ofstream(stderr_file(), std::ios::binary | std::ios::trunc)
            .write(output.data(), static_cast<std::streamsize>(output.size()));
    }
    quill::UniqueFd fd(::open(stderr_file().c_str(), O_RDONLY | O_CLOEXEC));
    fuzz::require(static_cast<bool>(fd), "the standard error file opens");
    const std::string stderr_text = jp::read_job_stderr(std::move(fd));
    fuzz::require(stderr_text.size() <= jp::k_output_tail_bytes, "standard error is kept to its last MiB");
    fuzz::require(quill::is_valid_utf8(stderr_text), "as text");
    jp::scan_error_lines(state, stderr_text);
    check_state(state);
    return 0;
}
