/*
 * Runs one interpreter with the probe script and turns the line it prints into an Interpreter or a
 * ProbeFailure. probe_interpreter makes a private temporary folder, runs the command there under
 * the deadline and hands the output to parse_probe_output. Failures up to the start, timeouts and
 * unusable answers stay apart as kinds, from which message() makes the text.
 */
#include "python/probe.hpp"

#include <unistd.h>

#include <atomic>

#include "core/private_files.hpp"
#include "core/utf8.hpp"
#include "job_process/utf8_stream.hpp"
#include "python/probe_script.hpp"
#include "python/run_with_deadline.hpp"

namespace quill::python {
namespace fs = std::filesystem;

namespace {

// Together with the process id this gives each probe its own folder name; it is atomic because
// scan_interpreters probes on several threads at once.
std::atomic<std::uint64_t> g_probe_counter{0};

ProbeFailure not_python(std::string detail = {}) { return {ProbeFailure::Kind::not_python, std::move(detail)}; }

// Removes the probe's folder whatever the outcome.
struct RemoveFolder {
    fs::path folder;
    ~RemoveFolder() {
        // The overload with an error code keeps a failed removal from throwing out of the
        // destructor.
        std::error_code ec;
        fs::remove_all(folder, ec);
    }
};

}  // namespace

std::string ProbeFailure::message() const {
    switch (kind) {
    case Kind::start:
        return "could not start it: " + detail;
    case Kind::timeout:
        return "it did not answer in time";
    case Kind::not_python:
        break;
    }
    return detail.empty() ? "it is not a working Python 3" : "it is not a working Python 3 (" + detail + ")";
}


std::expected<ProbeRecord, ProbeFailure> parse_probe_output(std::string_view output) {
    while (!output.empty()) {
        const auto end = output.find('\n');
        const std::string_view line = trim_unicode_white_space(output.substr(0, end));
        output = end == std::string_view::npos ? std::string_view{} : output.substr(end + 1);
        // Other lines are passed over, since the interpreter or an imported package may print text
        // of its own. The first line with the marker decides: if its JSON is bad, later lines are
        // not tried.
        if (!line.starts_with(k_probe_marker)) continue;
        auto value = json::parse_strict(trim_unicode_white_space(line.substr(k_probe_marker.size())));
        if (!value) return std::unexpected(not_python(value.error()));
        auto record = json::decode<ProbeRecord>(*value);
        if (!record) return std::unexpected(not_python(record.error()));
        return std::move(*record);
    }
    return std::unexpected(not_python());
}

ProbeResult probe_interpreter(const fs::path& path, std::chrono::milliseconds deadline) {
    const std::uint64_t n = g_probe_counter.fetch_add(1);
    std::error_code ec;
    fs::path temp = fs::temp_directory_path(ec);
    if (ec) return std::unexpected(ProbeFailure{ProbeFailure::Kind::start, io_error_text(ec)});
    const fs::path folder = temp / ("quillmark-python-" + std::to_string(::getpid()) + "-" + std::to_string(n));
    if (auto made = create_private_dir(folder); !made)
        return std::unexpected(ProbeFailure{ProbeFailure::Kind::start, io_error_text(made.error())});
    // Set up only after create_private_dir has succeeded, so a folder this call did not make is
    // never deleted.
    RemoveFolder remove{folder};

    ShortCommand command;
    command.program = path;
    // -E ignores the PYTHON* environment variables, such as PYTHONPATH, and -B writes no bytecode
    // files. The package names that follow the script reach it as sys.argv[1:].
    command.args = {"-E", "-B", "-c", std::string(k_probe_script)};
    for (auto name : k_probe_packages) command.args.emplace_back(name);
    // With -c, Python puts the working directory on its module path. The new, empty folder keeps a
    // stray json.py or torch.py from being imported in place of the real module.
    command.work_dir = folder;

    RunOutcome outcome = run_with_deadline(command, deadline);
    if (auto* failed = std::get_if<RunFailed>(&outcome))
        return std::unexpected(ProbeFailure{ProbeFailure::Kind::start, std::move(failed->error)});
    if (std::holds_alternative<RunTimedOut>(outcome))
        return std::unexpected(ProbeFailure{ProbeFailure::Kind::timeout, {}});

    // The exit status plays no part: a program that ended without the marker line counts as not a
    // working Python 3.
    auto record = parse_probe_output(std::get<RunFinished>(outcome).output);
    if (!record) return std::unexpected(std::move(record.error()));
    Interpreter out;
    out.path = path_text(path);
    out.python = std::move(record->python);
    out.prefix = std::move(record->prefix);
    out.venv = record->venv;
    out.machine = std::move(record->machine);
    out.packages = std::move(record->packages);
    out.torch = std::move(record->torch);
    out.torch_error = std::move(record->torch_error);
    // The probe cannot know where the path came from; scan_interpreters sets this afterwards.
    out.added = false;
    return out;
}

}  // namespace quill::python
