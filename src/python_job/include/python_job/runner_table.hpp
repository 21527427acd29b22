// The sixteen Python jobs the application runs: for each, the script it
// runs, the model it needs, the input files it accepts with their largest
// sizes, the output file it must leave and how long it may run. And the
// check of a request's inputs against a row, made before anything is
// written.
//
// The table is data; tests may put rows of their own in its place (other
// scripts, other timeouts). Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "python_job/job_request.hpp"

namespace quill::python_job {

inline constexpr std::uint64_t k_kib = 1'024;
inline constexpr std::uint64_t k_mib = 1'048'576;
inline constexpr std::uint64_t k_gib = 1'073'741'824;

struct JobInputSpec {
    std::string_view name;
    std::uint64_t largest = 0;
};

struct JobRunner {
    std::string_view script_file;  // its name in the job folder
    std::string_view script_text;  // the Python source
    std::string_view name;         // the key the page uses
    std::string_view model_id;
    std::vector<JobInputSpec> required;
    std::vector<JobInputSpec> optional;
    std::string_view output;
    std::uint64_t largest_output = 0;
    std::chrono::seconds timeout{0};
};

// The built-in table, in its fixed order.
const std::vector<JobRunner>& builtin_job_runners();

// The rows in use: the built-in ones unless a test replaced them (none goes
// back to the built-in table). The rows' texts must outlive their use.
std::vector<JobRunner> job_runners();
void test_override_job_runners(std::optional<std::vector<JobRunner>> rows);

// The row, or "<name> is not a Python job the app runs". Exact match.
Result<JobRunner> find_job_runner(std::string_view name);

// The spec named `name`, required inputs first, then optional ones.
std::optional<JobInputSpec> find_input_spec(const JobRunner& runner, std::string_view name);

// Each spec in order (required, then optional): sent twice, too large,
// missing when required; then the first header input no spec names.
Status check_job_inputs(const JobRunner& runner, const JobHeader& header);

}  // namespace quill::python_job
