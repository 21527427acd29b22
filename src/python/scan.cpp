/*
 * Builds the report in three steps: candidates_for lists the paths, threads probe them in groups
 * while another asks for the NVIDIA facts, and the calling thread then merges the results in
 * candidate order. The threads share no lock, because each writes only its own result and is
 * joined before that result is read.
 */
#include "python/scan.hpp"

#include <algorithm>
#include <optional>
#include <system_error>
#include <thread>

#include "core/panic.hpp"
#include "job_process/utf8_stream.hpp"

namespace quill::python {
namespace fs = std::filesystem;

namespace {

struct Candidate {
    fs::path path;
    bool added = false;
};

std::vector<Candidate> candidates_for(const std::vector<std::string>& added, const SearchRoots& roots) {
    std::vector<Candidate> out;
    std::vector<fs::path> added_keys;
    for (const auto& a : added) {
        out.push_back({a, true});
        // The keys serve only to leave out found paths; two added paths with one key both stay and
        // are both probed.
        added_keys.push_back(interpreter_key(a));
    }
    for (auto& found : search_interpreters(roots)) {
        const fs::path key = interpreter_key(found);
        if (std::find(added_keys.begin(), added_keys.end(), key) != added_keys.end()) continue;
        out.push_back({std::move(found), false});
    }
    return out;
}

// Runs `body` on a new thread added to `threads` (what escapes it is
// reported, like on every thread here), or on this thread when the system
// gives no more threads.
template <class F>
void run_on_thread(std::vector<std::thread>& threads, F body) {
    // An exception that left a thread's function would end the whole process, so it is caught
    // inside the thread.
    auto guarded = [body]() mutable {
        try {
            body();
        } catch (...) {
            report_current_exception();
        }
    };
    try {
        threads.emplace_back(guarded);
    } catch (const std::system_error&) {
        // No thread was added in this case, so the work is done before the call returns and the
        // later join loops have nothing to wait for.
        guarded();
    }
}

}  // namespace

PythonReport scan_interpreters(const std::vector<std::string>& added, const ScanOptions& options) {
    const std::vector<Candidate> candidates = candidates_for(added, options.roots);

    std::optional<NvidiaInfo> nvidia;
    std::vector<std::thread> nvidia_thread;
    run_on_thread(nvidia_thread, [&] { nvidia = probe_nvidia(options.roots.system_root, options.nvidia_deadline); });

    // A probe whose thread died without a result counts as not a Python.
    std::vector<std::optional<ProbeResult>> results(candidates.size());
    // Ten candidates run as groups of 4, 4 and 2. A group is joined whole before the next starts,
    // so one slow probe holds back the following group, but by no more than about its deadline.
    for (std::size_t first = 0; first < candidates.size(); first += k_probe_group_size) {
        const std::size_t last = std::min(first + k_probe_group_size, candidates.size());
        std::vector<std::thread> group;
        // Each thread gets its own copy of i and fills only that slot; the vector already has its
        // full size, so no slot moves meanwhile.
        for (std::size_t i = first; i < last; ++i)
            run_on_thread(group, [&, i] { results[i] = probe_interpreter(candidates[i].path, options.probe_deadline); });
        for (auto& t : group) t.join();
    }
    for (auto& t : nvidia_thread) t.join();

    PythonReport report;
    report.supported = true;
    report.nvidia = std::move(nvidia);
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        const Candidate& c = candidates[i];
        ProbeResult result = results[i] ? std::move(*results[i]) : std::unexpected(ProbeFailure{});
        if (!result) {
            // Only paths the user added are reported with a reason; a found path that does not
            // work is dropped silently.
            if (c.added) report.unusable.push_back({path_text(c.path), result.error().message()});
            continue;
        }
        // Different paths can lead to one environment, which shows only in the prefix the
        // interpreter reports. As added paths come first, an added one wins over a found one with
        // the same prefix. Unusable ones are never kept, so they cannot displace a working one.
        const bool same_environment = std::any_of(report.interpreters.begin(), report.interpreters.end(),
                                                  [&](const Interpreter& kept) { return kept.prefix == result->prefix; });
        if (same_environment) continue;
        result->added = c.added;
        report.interpreters.push_back(std::move(*result));
    }
    return report;
}

}  // namespace quill::python
