/*
 * Reports panics through a replaceable hook and raises them as exceptions. panic() calls the hook
 * first and then throws, so whoever catches a PanicException must not report it again. Other
 * exceptions are reported by report_current_exception() where they are caught, or by the terminate
 * handler just before the process aborts.
 */
#include "core/panic.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "core/log.hpp"

namespace quill {
namespace {

std::string location_text(const PanicInfo& info) {
    if (!info.location) return "unknown";
    const auto& l = *info.location;
    return std::string(l.file_name()) + ":" + std::to_string(l.line()) + ":" +
           std::to_string(l.column());
}

std::string payload_text(const PanicInfo& info) {
    return info.text ? *info.text : std::string("<non-string panic payload>");
}

void default_hook(const PanicInfo& info) {
    std::string line = "thread '" + info.thread_name + "' panicked at " + location_text(info) +
                       ":\n" + payload_text(info) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

// The mutex and the slot are made on first use, so a panic during static initialisation finds them
// ready.
std::mutex& hook_mutex() {
    static std::mutex m;
    return m;
}

PanicHook& hook_slot() {
    static PanicHook hook = default_hook;
    return hook;
}

PanicHook current_hook() {
    std::lock_guard lock(hook_mutex());
    return hook_slot();
}

[[noreturn]] void on_terminate() {
    if (auto e = std::current_exception()) {
        try {
            // Thrown again so that report_current_exception() runs inside a handler, where its
            // bare `throw` has something to rethrow.
            std::rethrow_exception(e);
        } catch (...) {
            report_current_exception();
        }
    } else {
        report_panic(PanicInfo{std::nullopt, std::string("terminate called without an active exception"),
                               current_thread_name()});
    }
    std::abort();
}

}  // namespace

std::string current_thread_name() {
    char name[32] = {};
    if (pthread_getname_np(pthread_self(), name, sizeof name) != 0 || name[0] == '\0')
        return "<unnamed>";
    return name;
}

std::string panic_record(const PanicInfo& info) {
    return "panic at " + location_text(info) + ": " + payload_text(info);
}

void report_panic(const PanicInfo& info) {
    // Copy the hook so that a hook which panics or replaces itself cannot
    // deadlock on the slot's mutex.
    PanicHook hook = current_hook();
    if (hook) hook(info);
}

void panic(std::string text, std::source_location location) {
    // `text` is copied here because the exception still needs it. A hook that throws would replace
    // the PanicException with its own exception.
    report_panic(PanicInfo{location, text, current_thread_name()});
    throw PanicException(std::move(text));
}

PanicHook take_panic_hook() {
    std::lock_guard lock(hook_mutex());
    PanicHook previous = std::move(hook_slot());
    // The slot goes back to the default hook rather than empty, so a panic before the next
    // set_panic_hook() is still printed.
    hook_slot() = default_hook;
    return previous;
}

void set_panic_hook(PanicHook hook) {
    std::lock_guard lock(hook_mutex());
    hook_slot() = std::move(hook);
}

void log_panic(const PanicInfo& info, const PanicHook& previous) {
    const std::string record = panic_record(info);
    log::error("quill_mark_lib", "{}", record);
    const std::string line = record + "\n";
    // Written directly as well, so the record reaches stderr whatever the log level is.
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    if (previous) previous(info);
}

void install_panic_hook() {
    // The hook in place is taken first and runs after the logging. Call this once: a second call
    // would wrap the first wrapper, and each panic would be logged twice.
    PanicHook previous = take_panic_hook();
    set_panic_hook([previous = std::move(previous)](const PanicInfo& info) { log_panic(info, previous); });
    std::set_terminate(on_terminate);
}

// Call it only from within a catch block; with no exception in flight the bare `throw` terminates
// the process.
void report_current_exception() {
    try {
        throw;
    } catch (const PanicException&) {
        // Already reported when panic() ran.
    } catch (const std::exception& e) {
        report_panic(PanicInfo{std::nullopt, std::string(e.what()), current_thread_name()});
    } catch (...) {
        // There is no text to take from an unknown type, so payload_text() puts a fixed phrase in
        // its place.
        report_panic(PanicInfo{std::nullopt, std::nullopt, current_thread_name()});
    }
}

}  // namespace quill
