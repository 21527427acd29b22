// Panics: faults that must not happen (a broken invariant, a poisoned lock
// that the caller treats as fatal). A panic runs the installed hook, then
// unwinds as a PanicException. Exceptions that escape a thread and
// std::terminate are reported through the same hook.
//
// Thread-safe: the hook may be replaced and run from any thread.
#pragma once

#include <exception>
#include <functional>
#include <optional>
#include <source_location>
#include <string>

namespace quill {

// What a hook learns about one panic.
struct PanicInfo {
    std::optional<std::source_location> location;  // none: "unknown"
    std::optional<std::string> text;               // none: the payload is not text
    std::string thread_name;                       // of the panicking thread
};

using PanicHook = std::function<void(const PanicInfo&)>;

// Thrown by panic() after the hook ran; nothing reports it a second time.
class PanicException : public std::exception {
public:
    explicit PanicException(std::string text) : text_(std::move(text)) {}
    const char* what() const noexcept override { return text_.c_str(); }

private:
    std::string text_;
};

// Runs the hook for `text` at `location`, then throws PanicException.
[[noreturn]] void panic(std::string text,
                        std::source_location location = std::source_location::current());

// Reports a panic that carries no text and no location (for example a thrown
// value that is not an exception) through the hook. Does not throw.
void report_panic(const PanicInfo& info);

// Replaces the hook and returns the one installed until now. The default hook
// writes "thread '<name>' panicked at <location>:\n<payload>" to stderr.
PanicHook take_panic_hook();
void set_panic_hook(PanicHook hook);

// "panic at <file:line:col | unknown>: <text | <non-string panic payload>>".
std::string panic_record(const PanicInfo& info);

// The application's hook: the panic record to the log (error level, target
// quill_mark_lib) and, with a line break, to stderr; then `previous`.
void log_panic(const PanicInfo& info, const PanicHook& previous);

// Installs log_panic in front of the current hook, and a terminate handler
// that sends uncaught exceptions down the same path. Desktop mode only.
void install_panic_hook();

// Reports the exception that is being handled (inside a catch block) through
// the hook, unless it is a PanicException that was already reported.
void report_current_exception();

// Name of the calling thread, as the kernel knows it.
std::string current_thread_name();

}  // namespace quill
