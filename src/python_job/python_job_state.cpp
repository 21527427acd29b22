/*
 * Carries cancel requests to Python jobs by token, including jobs that have not started. A shared
 * flag per token is the lasting signal, and the process is killed as well if that token is the
 * running one. The flags and the running token have separate locks, which are not held together
 * here.
 */
#include "python_job/python_job_state.hpp"

#include <algorithm>
#include <vector>

#include "job_process/job_registry.hpp"

namespace quill::python_job {
namespace {

// Flags only the table holds wait for a job that has not come; a job holds
// its own copy while it runs, so its flag is never dropped.
// `added` counts as waiting but is never the one dropped.
void drop_oldest_waiting(JobCancelFlags& flags, std::uint64_t added, std::size_t limit) {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> waiting;  // order, token
    for (const auto& [token, entry] : flags.by_token)
        if (token != added && entry.flag.use_count() == 1) waiting.emplace_back(entry.order, token);
    // One place is reserved for the added token. With a limit of 3 and waiting orders 5, 7 and 9,
    // keep is 2 and order 5 is erased.
    const std::size_t keep = limit > 0 ? limit - 1 : 0;
    if (waiting.size() <= keep) return;
    std::sort(waiting.begin(), waiting.end());
    for (std::size_t i = 0; i < waiting.size() - keep; ++i) flags.by_token.erase(waiting[i].second);
}

}  // namespace

JobCancelFlag job_cancel_flag(PythonJobState& state, std::uint64_t token) {
    auto guard = state.cancel_flags.lock("cancel flags");
    if (!guard) return std::make_shared<std::atomic<bool>>(false);
    JobCancelFlags& flags = **guard;
    auto it = flags.by_token.find(token);
    if (it != flags.by_token.end()) return it->second.flag;
    auto flag = std::make_shared<std::atomic<bool>>(false);
    flags.by_token.emplace(token, JobCancelFlags::Entry{flag, flags.next_order++});
    drop_oldest_waiting(flags, token, state.waiting_cancel_limit);
    return flag;
}

void forget_job_token(PythonJobState& state, std::uint64_t token) {
    auto guard = state.cancel_flags.lock("cancel flags");
    if (guard) (*guard)->by_token.erase(token);
}

void set_running_job(PythonJobState& state, std::optional<std::uint64_t> token) {
    auto guard = state.running_token.lock("running job");
    if (guard) **guard = token;
}

void cancel_python_job(PythonJobState& state, std::uint64_t token) {
    {
        // Creates the flag if the job has not asked for it yet, so the job finds it already set.
        // Leaving the scope drops this copy, and the entry can count as waiting again.
        auto flag = job_cancel_flag(state, token);
        flag->store(true);
    }
    auto guard = state.running_token.lock("running job");
    if (!guard) return;
    // The lock stays held through the kill, so set_running_job cannot switch to another token in
    // between.
    if (**guard == token) {
        const std::int32_t pid = state.pid.load();
        if (pid != 0) job_process::kill_job_process(pid);
    }
}

void kill_python_job_at_exit(PythonJobState& state) {
    const std::int32_t pid = state.pid.load();
    if (pid != 0) job_process::kill_job_process(pid);
}

}  // namespace quill::python_job
