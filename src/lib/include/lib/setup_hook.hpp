// The setup hook's steps, in their order:
//   1 the deep-link plugin registers the application's schemes with the
//     desktop (on the blocking pool: it runs programs; a failure is logged
//     "deep link scheme registration failed: {}")
//   2 the back end's own files are forbidden to the page
//   3 the one-run grants leave the saved file scope
//   4 the persisted-scope plugin restores the tidied scope (fails the hook)
//   5 the Folder Sync folders are granted recursively, once
//   6 the tray menu (fails the hook when the menu cannot be made or set)
//   7 closing the main window hides it
//   8 an empty application menu (fails the hook)
//   9 the splash fail-safe: a detached, unnamed thread that reveals the main
//     window when the page has not said it is ready within the delay
// Steps that only log go on to the next. Runs once, on the main thread.
#pragma once

#include <chrono>
#include <optional>

#include "core/result.hpp"
#include "shell/app_handle.hpp"

namespace quill {

inline constexpr std::chrono::seconds k_splash_failsafe_delay{30};

struct SetupOptions {
    // None starts no fail-safe.
    std::optional<std::chrono::milliseconds> splash_delay = k_splash_failsafe_delay;
};

// The hook with the application's options (test builds:
// QUILLMARK_SPLASH_FAILSAFE_MS sets the fail-safe's delay).
Status setup_app(shell::AppHandle& app);
Status setup_app(shell::AppHandle& app, const SetupOptions& options);

// Sleeps `delay`; then, on the main thread, unless the main window exists
// and is visible (or the application is ending), logs "splash fail-safe fired after {}s: frontend
// never signalled ready, revealing main window anyway" and runs
// close_splashscreen.
void splash_failsafe(shell::AppHandle& app, std::chrono::milliseconds delay);

// The application is ending: a fail-safe that wakes later touches nothing.
void end_splash_failsafe();

}  // namespace quill
