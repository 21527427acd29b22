// The managed state of the media programs' jobs: the engine lock that lets
// one media job run at a time, the job registry that ties the page's job ids
// to the running job, and the running program's pid slot and cancel flag.
//
// Locks: the engine lock is held by a generation from its first check to its
// cleanup; the registry lock only for short updates (a cancel kills the
// matching program while holding it, through the job-process registry's own
// lock). A poisoned registry lock is used anyway.
//
// Thread-safe.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>

#include "core/poison_mutex.hpp"
#include "core/result.hpp"

namespace quill::local_media {

// Each id queue keeps at most this many ids; a full queue drops its oldest.
inline constexpr std::size_t k_media_job_id_limit = 64;

struct MediaJobRegistry {
    std::deque<std::string> precancelled;  // cancelled before their job began, oldest first
    std::deque<std::string> finished;      // the last jobs that ended, oldest first
    std::optional<std::string> current;    // the job that has begun (none: it came without an id)
};

struct LocalMediaState {
    PoisonMutex<MediaJobRegistry> jobs;
    PoisonMutex<bool> engine;           // the engine lock; its value is unused
    std::atomic<std::int32_t> pid{0};   // the running media program, 0 when none
    std::atomic<bool> cancel{false};
};

// Right after the engine lock was taken: clears the cancel flag; an id that
// was cancelled before the job began is taken out of the queue and the job
// ends at once with "cancelled"; otherwise the id becomes the current one.
Status begin_media_job(LocalMediaState& state, const std::optional<std::string>& job_id);

// Once per begun job, before the engine lock is released: the current id
// moves to the finished ones.
void end_media_job(LocalMediaState& state);

// Sets the cancel flag and kills the running program, if any.
void cancel_media_job(LocalMediaState& state);

// The page's cancel: without an id, whatever runs now; with one, the job of
// that id when it runs, nothing when it ended, else the id waits for its job.
// Never waits for the engine lock.
void local_media_cancel(LocalMediaState& state, const std::optional<std::string>& job_id);

// Exit step: kills the recorded program (the cancel flag is left alone).
void kill_media_job_at_exit(LocalMediaState& state);

}  // namespace quill::local_media
