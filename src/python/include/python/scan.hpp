// The scan report: every added and found interpreter probed (four at a time),
// the unusable added ones with their reasons, and the NVIDIA facts.
//
// Blocking; run on the blocking pool. Uses at most four probe threads (each
// with its output drain) and the NVIDIA thread, all ended before it returns.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "python/interpreter_search.hpp"
#include "python/nvidia.hpp"
#include "python/probe.hpp"
#include "python/python_records.hpp"

namespace quill::python {

inline constexpr std::size_t k_probe_group_size = 4;

struct ScanOptions {
    SearchRoots roots = current_search_roots();
    std::chrono::milliseconds probe_deadline = k_probe_deadline;
    std::chrono::milliseconds nvidia_deadline = k_nvidia_deadline;
};

// `added`: the list of python.json. Added paths come first, are not checked
// for existence and are not de-duplicated among themselves; found paths with
// the identity of an added one are left out. Of interpreters with the same
// prefix, the first in candidate order is listed. Never fails.
PythonReport scan_interpreters(const std::vector<std::string>& added, const ScanOptions& options = {});

}  // namespace quill::python
