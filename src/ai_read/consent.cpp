#include "ai_read/consent.hpp"

#include <memory>

#include "core/oneshot.hpp"

namespace quill::ai_read {

ConsentLock::Guard ConsentLock::acquire() {
    std::unique_lock lock(mutex_);
    const std::uint64_t ticket = next_ticket_++;
    turn_.wait(lock, [&] { return serving_ == ticket; });
    return Guard(*this);
}

void ConsentLock::release() {
    {
        std::lock_guard lock(mutex_);
        ++serving_;
    }
    turn_.notify_all();
}

ConsentLock& consent_dialog_lock() {
    static ConsentLock lock;
    return lock;
}

bool consent_answer(bool allow_pressed, std::chrono::nanoseconds shown_at, std::chrono::nanoseconds answered_at) {
    return allow_pressed && answered_at - shown_at >= k_min_consent_delay;
}

bool ask_consent(shell::Dialogs& dialogs, const MonotonicClock& clock, const shell::MessageDialogOptions& options) {
    struct Answer {
        bool allow_pressed;
        std::chrono::nanoseconds at;
    };
    // The time is read in the dialog's callback, when the button is
    // pressed, not when this thread wakes up.
    auto [timed_tx, timed_rx] = oneshot<Answer>();
    auto [tx, rx] = oneshot<bool>();
    // The callback owns the only sender of the timed answer: a dialog that
    // goes away unanswered drops both, and the wait below ends.
    std::move(rx).on_value([timed = std::make_shared<OneshotSender<Answer>>(std::move(timed_tx)),
                            clock = &clock](bool pressed) { timed->send({pressed, clock->now()}); });
    const auto shown_at = clock.now();
    dialogs.ask(options, std::move(tx));
    auto answer = timed_rx.recv();
    return answer && consent_answer(answer->allow_pressed, shown_at, answer->at);
}

}  // namespace quill::ai_read
