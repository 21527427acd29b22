// The logging facade: levels error, warn, info and debug, one target per
// module path ("quill_mark_lib", "quill_mark_lib::local_ai::residency").
// Records go to stderr, filtered by the level in QUILLMARK_LOG (error, warn,
// info, debug or off; default info). Never pass a payload that can hold a
// secret (passwords, tokens) to these functions.
//
// Thread-safe.
#pragma once

#include <fmt/format.h>

#include <functional>
#include <string>
#include <string_view>

namespace quill::log {

enum class Level { error, warn, info, debug };

struct Record {
    Level level;
    std::string target;
    std::string message;
};

// Writes one record. Cheap when the level is filtered out.
void write(Level level, std::string_view target, std::string_view message);
bool enabled(Level level);

// Sets the stderr filter; records above `level` are dropped there.
void set_level(Level level);

// Test seam: every record (whatever the stderr filter) is also passed to
// `observer`. An empty function removes it. Returns the previous observer.
using Observer = std::function<void(const Record&)>;
Observer set_observer(Observer observer);

template <class... Args>
void error(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
    write(Level::error, target, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void warn(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
    write(Level::warn, target, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void info(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
    if (enabled(Level::info)) write(Level::info, target, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void debug(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
    if (enabled(Level::debug)) write(Level::debug, target, fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace quill::log
