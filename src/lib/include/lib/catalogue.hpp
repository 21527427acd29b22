// The 128 commands the page can invoke, in the order the dispatcher tests
// them: name, whether the command runs on the main thread (sync) or as a
// task on the blocking pool (async), and its body.
//
// Thread-safe: the table is constant.
#pragma once

#include <span>
#include <string_view>

#include "commands/command.hpp"

namespace quill::commands {

enum class Kind { sync, async };

struct CommandRow {
    std::string_view name;
    Kind kind;
    CommandHandler handler;
};

std::span<const CommandRow> catalogue();

// The first row with exactly this name (byte comparison, in table order),
// or nullptr.
const CommandRow* find_command(std::string_view name);

}  // namespace quill::commands
