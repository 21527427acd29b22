// Asking the user, in the desktop's own dialog, whether the AI may read a
// file; one dialog at a time.
//
// Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <utility>

#include "core/monotonic_clock.hpp"
#include "shell/dialogs.hpp"

namespace quill::ai_read {

// An answer quicker than this is no human's and counts as a refusal.
inline constexpr std::chrono::nanoseconds k_min_consent_delay{800'000'000};

// A first-come, first-served lock: the requests get their dialogs in the
// order they asked. Held from before a dialog is shown until the request is
// refused or its approved read has finished.
class ConsentLock {
public:
    class Guard {
    public:
        explicit Guard(ConsentLock& lock) : lock_(&lock) {}
        Guard(Guard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        Guard& operator=(Guard&&) = delete;
        ~Guard() {
            if (lock_) lock_->release();
        }

    private:
        ConsentLock* lock_;
    };

    // Waits for this caller's turn.
    Guard acquire();

private:
    void release();
    std::mutex mutex_;
    std::condition_variable turn_;
    std::uint64_t next_ticket_ = 0;  // guarded by mutex_
    std::uint64_t serving_ = 0;      // guarded by mutex_
};

// The one process-wide lock of the consent dialogs.
ConsentLock& consent_dialog_lock();

// Allowed only when the confirming button was pressed at least 0.8 s after
// the dialog was shown.
bool consent_answer(bool allow_pressed, std::chrono::nanoseconds shown_at, std::chrono::nanoseconds answered_at);

// Shows the dialog (`options` with both labels set) and waits for its
// answer; true only for an allowed one (consent_answer, with `clock` read
// when the dialog was shown and when it answered). A dialog that goes away
// unanswered is a refusal.
bool ask_consent(shell::Dialogs& dialogs, const MonotonicClock& clock, const shell::MessageDialogOptions& options);

}  // namespace quill::ai_read
