/*
 * Keeps track of which media job is current and makes cancels reach the right one, even when they
 * arrive early or late. Beginning a job resets the cancel flag and records its id; ending it moves
 * the id to a bounded list of finished ones. A cancel for an id not yet seen is remembered, and
 * the job then fails as it begins.
 */
#include <algorithm>

#include "job_process/job_registry.hpp"
#include "local_media/local_media_state.hpp"

namespace quill::local_media {

namespace {

// Drops the oldest ids until there is room for one more, so the queue stays within the limit.
void push_bounded(std::deque<std::string>& queue, std::string id) {
    while (queue.size() >= k_media_job_id_limit) queue.pop_front();
    queue.push_back(std::move(id));
}

bool holds(const std::deque<std::string>& queue, const std::string& id) {
    return std::find(queue.begin(), queue.end(), id) != queue.end();
}

}  // namespace

Status begin_media_job(LocalMediaState& state, const std::optional<std::string>& job_id) {
    auto jobs = state.jobs.lock_anyway();
    state.cancel.store(false);
    if (job_id) {
        auto& queue = jobs->precancelled;
        if (auto it = std::find(queue.begin(), queue.end(), *job_id); it != queue.end()) {
            // The note is used up, so a later job with the same id can run.
            queue.erase(it);
            return fail("cancelled");
        }
    }
    jobs->current = job_id;
    return {};
}

void end_media_job(LocalMediaState& state) {
    auto jobs = state.jobs.lock_anyway();
    auto id = std::exchange(jobs->current, std::nullopt);
    if (id) push_bounded(jobs->finished, std::move(*id));
}

void cancel_media_job(LocalMediaState& state) {
    // The flag is set before the kill, so a job between programs stops too. A pid of 0 means no
    // process is running.
    state.cancel.store(true);
    if (const auto pid = state.pid.load(); pid != 0) job_process::kill_job_process(pid);
}

void local_media_cancel(LocalMediaState& state, const std::optional<std::string>& job_id) {
    if (!job_id) {
        cancel_media_job(state);
        return;
    }
    // Held through the kill, so the current job cannot end and another begin in between.
    auto jobs = state.jobs.lock_anyway();
    if (jobs->current == job_id) {
        cancel_media_job(state);
        return;
    }
    if (holds(jobs->finished, *job_id) || holds(jobs->precancelled, *job_id)) return;
    push_bounded(jobs->precancelled, *job_id);
}

void kill_media_job_at_exit(LocalMediaState& state) {
    if (const auto pid = state.pid.load(); pid != 0) job_process::kill_job_process(pid);
}

}  // namespace quill::local_media
