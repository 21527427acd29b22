// Probing one interpreter: run the probe script in it and read its record.
//
// Blocking (at most the deadline, plus the time to kill and reap); thread-
// safe. Each probe works in a private folder of its own that is removed
// afterwards.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "python/python_records.hpp"

namespace quill::python {

inline constexpr std::chrono::milliseconds k_probe_deadline{90'000};

struct ProbeFailure {
    enum class Kind { start, timeout, not_python };
    Kind kind = Kind::not_python;
    std::string detail;  // start: the system's text; not_python: the JSON reader's message (may be empty)

    // "could not start it: <detail>", "it did not answer in time",
    // "it is not a working Python 3" or "it is not a working Python 3 (<detail>)".
    std::string message() const;
};

using ProbeResult = std::expected<Interpreter, ProbeFailure>;

// The Interpreter (with `added` false) or why the path is not a usable
// Python. The exit status of the interpreter is not looked at: only its
// marker line counts.
ProbeResult probe_interpreter(const std::filesystem::path& path, std::chrono::milliseconds deadline);

// The record of the first line that, trimmed, begins with the marker.
std::expected<ProbeRecord, ProbeFailure> parse_probe_output(std::string_view output);

}  // namespace quill::python
