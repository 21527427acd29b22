// The executable's entry: chooses the mode from the arguments and runs it.
//
// One program, three modes: the desktop application, the pool coordinator
// child ("--quillmark-rpc-coordinator") and the RPC worker child
// ("--quillmark-rpc-worker <ip:port> <cache-dir>"). Only the second argument
// selects a child mode; a switch anywhere else starts the desktop.
#pragma once

#include <string>
#include <vector>

namespace quill {

inline constexpr std::string_view k_coordinator_switch = "--quillmark-rpc-coordinator";
inline constexpr std::string_view k_worker_switch = "--quillmark-rpc-worker";

enum class Mode { desktop, coordinator, worker, worker_usage };

struct ModeChoice {
    Mode mode = Mode::desktop;
    std::string endpoint;   // worker only
    std::string cache_dir;  // worker only
};

// `args` as the system passes them, the program path first.
ModeChoice choose_mode(const std::vector<std::string>& args);

// "usage: --quillmark-rpc-worker <ip:port> <cache-dir>\n".
std::string worker_usage_line();

// The process arguments, read from the kernel (bytes as they came).
std::vector<std::string> process_arguments();

// Reads the arguments, runs the chosen mode and ends the process with its
// exit code. Never returns.
[[noreturn]] void run();

}  // namespace quill
