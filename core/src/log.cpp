/*
 * Sends log records to stderr through spdlog and, if one is set, to an observer. One registry
 * holds the level, the sink, a logger for each target and the observer. The level filters only
 * stderr: the observer gets every record passed to write().
 */
#include "core/log.hpp"

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>

namespace quill::log {
namespace {

spdlog::level::level_enum to_spdlog(Level level) {
    switch (level) {
        case Level::error: return spdlog::level::err;
        case Level::warn: return spdlog::level::warn;
        case Level::info: return spdlog::level::info;
        case Level::debug: return spdlog::level::debug;
    }
    return spdlog::level::info;
}

// -1 means "off".
int level_from_env() {
    const char* v = std::getenv("QUILLMARK_LOG");
    // An unset or unknown value counts as info, so a misspelt level does not silence the log.
    if (!v) return static_cast<int>(Level::info);
    std::string_view s(v);
    if (s == "error") return static_cast<int>(Level::error);
    if (s == "warn") return static_cast<int>(Level::warn);
    if (s == "debug") return static_cast<int>(Level::debug);
    if (s == "off") return -1;
    return static_cast<int>(Level::info);
}

// The two atomics let enabled() answer without the mutex; has_observer mirrors whether `observer`
// is set.
struct Registry {
    std::mutex mutex;
    std::shared_ptr<spdlog::sinks::stderr_sink_mt> sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;  // guarded by mutex
    Observer observer;                                                          // guarded by mutex
    std::atomic<int> level{level_from_env()};
    std::atomic<bool> has_observer{false};

    Registry() { sink->set_pattern("[%Y-%m-%d %H:%M:%S.%e] [%l] [%n] %v"); }

    // The caller must hold the mutex, since this may add to the map. Loggers are made on first use
    // and kept, all sharing the one sink.
    std::shared_ptr<spdlog::logger> logger(std::string_view target) {
        auto it = loggers.find(target);
        if (it != loggers.end()) return it->second;
        // Not registered with spdlog's global registry: targets are ours.
        auto l = std::make_shared<spdlog::logger>(std::string(target), sink);
        // The registry's level has already decided, so the logger itself must let everything
        // through.
        l->set_level(spdlog::level::trace);
        loggers.emplace(std::string(target), l);
        return l;
    }
};

Registry& registry() {
    static Registry* r = new Registry();  // never destroyed: threads may log during exit
    return *r;
}

}  // namespace

bool enabled(Level level) {
    auto& r = registry();
    // With an observer set every level counts as enabled, or callers that ask first would withhold
    // records from it.
    return r.has_observer.load(std::memory_order_relaxed) ||
           static_cast<int>(level) <= r.level.load(std::memory_order_relaxed);
}

void write(Level level, std::string_view target, std::string_view message) {
    auto& r = registry();
    // Both are copied under the lock and called after it is released, so an observer may log or
    // replace itself without deadlocking.
    std::shared_ptr<spdlog::logger> logger;
    Observer observer;
    {
        std::lock_guard lock(r.mutex);
        if (r.observer) observer = r.observer;
        if (static_cast<int>(level) <= r.level.load()) logger = r.logger(target);
    }
    // The message goes in as an argument, so braces in it are not read as a format.
    if (logger) logger->log(to_spdlog(level), "{}", message);
    if (observer) observer(Record{level, std::string(target), std::string(message)});
}

void set_level(Level level) { registry().level.store(static_cast<int>(level)); }

// Returns the old observer so the caller can put it back. A write() that copied it earlier may
// still call it after this returns.
Observer set_observer(Observer observer) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    Observer previous = std::move(r.observer);
    r.observer = std::move(observer);
    r.has_observer.store(static_cast<bool>(r.observer));
    return previous;
}

}  // namespace quill::log
