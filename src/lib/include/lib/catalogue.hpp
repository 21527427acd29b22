// The 128 commands the page can invoke, in the order the dispatcher tests
// them: name, whether the command runs on the main thread (sync) or as a
// task on the blocking pool (async), its body, and whether the body takes a
// large raw body while it still arrives (the rest get it whole).
//
// Thread-safe: the table is constant.
#pragma once

#include <span>
#include <string_view>

#include "commands/command.hpp"

namespace quill::commands {

enum class Kind { sync, async };

// Whether a body gets a raw body that is still arriving in pieces: only
// those that read it as a source (and never block the main thread on it).
enum class Body { whole, arriving };

struct CommandRow {
    std::string_view name;
    Kind kind;
    CommandHandler handler;
    Body body = Body::whole;
};

std::span<const CommandRow> catalogue();

// The first row with exactly this name (byte comparison, in table order),
// or nullptr.
const CommandRow* find_command(std::string_view name);

}  // namespace quill::commands
