// Threads with names, and a thread with a stack of a chosen size.
//
// The kernel keeps 15 bytes of a thread name; longer names are cut there.
// An exception escaping a thread body is reported through the panic hook and
// ends that thread only.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <thread>

#include "core/result.hpp"

namespace quill {

// Names the calling thread (cut to 15 bytes).
void set_current_thread_name(const std::string& name);

// Starts `body` on a new thread named `name`.
std::thread spawn_named(std::string name, std::function<void()> body);

// Runs `body` on a new thread with a stack of `stack_bytes` and waits for it.
// Fails with "unable to create thread with 8MiB stack: <system error>" style
// text when the thread cannot start; `panicked` is set when the body threw.
struct StackThreadOutcome {
    bool panicked = false;
};
Result<StackThreadOutcome> run_with_stack(std::size_t stack_bytes, const std::string& name,
                                          std::function<void()> body);

}  // namespace quill
