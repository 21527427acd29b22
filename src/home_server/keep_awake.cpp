/*
 * Keeps the machine from sleeping by holding a systemd-inhibit child, and records the reason when
 * that fails. Turning on spawns the child, gives it a moment to fail, then stores it in the state;
 * turning off destroys the stored child, which kills and reaps it. Changes made here run one at a
 * time under keep_awake_change. A generation number read before the spawn is compared again before
 * anything is stored, so a start that has been overtaken leaves neither a child nor an error
 * behind.
 */
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "core/io_result.hpp"
#include "core/log.hpp"
#include "core/private_files.hpp"
#include "home_server/home_server.hpp"
#include "home_server/log_target.hpp"

namespace quill::home_server {
namespace {

constexpr auto k_settle = std::chrono::milliseconds(250);

job_process::SpawnOptions inhibitor_command() {
    job_process::SpawnOptions o;
    o.program = "systemd-inhibit";
    // The inhibitor lasts as long as the command it runs, and tail with --pid ends once this
    // process is gone, so the block is lifted even if the server dies without running destructors.
    o.args = {"--what=sleep:idle",
              "--who=Quillmark",
              "--why=Quillmark home server is serving your devices",
              "--mode=block",
              "tail",
              "--pid=" + std::to_string(::getpid()),
              "-f",
              "/dev/null"};
    o.stdin_mode = job_process::Stdio::null;
    o.stdout_mode = job_process::Stdio::null;
    o.stderr_mode = job_process::Stdio::null;
    // systemd-inhibit runs tail as a child of its own; with a group of their own, the ChildProcess
    // destructor kills both.
    o.new_process_group = true;
    return o;
}

// How an ended child reads to a user: "exit status: 1", "signal: 9 (SIGKILL)".
std::string exit_words(const siginfo_t& info) {
    if (info.si_code == CLD_EXITED) return "exit status: " + std::to_string(info.si_status);
    std::string words = "signal: " + std::to_string(info.si_status);
    if (const char* name = ::sigabbrev_np(info.si_status)) words += std::string(" (SIG") + name + ")";
    if (info.si_code == CLD_DUMPED) words += " (core dumped)";
    return words;
}

void store_error(HomeServerState& state, std::uint64_t generation, const std::string& message) {
    log::warn(k_log_target, "[home-server] keep awake failed: {}", message);
    // Held through both the check and the write. Turning off bumps the number first and then needs
    // this lock, so either the bump is seen here or the error written here is cleared afterwards.
    auto child = state.keep_awake.lock_or_panic(HomeServerState::keep_awake_lock);
    if (state.keep_awake_generation.load() != generation) return;  // turned off meanwhile
    *state.keep_awake_error.lock_or_panic(HomeServerState::keep_awake_error_lock) = message;
}

void keep_awake_on(HomeServerState& state) {
    if (state.keep_awake.lock_or_panic(HomeServerState::keep_awake_lock)->has_value()) return;
    const std::uint64_t generation = state.keep_awake_generation.load();
    auto child = job_process::spawn_process(inhibitor_command());
    if (!child) return store_error(state, generation, "systemd-inhibit is not available: " + io_error_text(child.error()));

    // A successful spawn only shows that the program started; a refused inhibition shows up as an
    // early exit.
    std::this_thread::sleep_for(k_settle);
    // Look without reaping: the child stays ours to kill and reap.
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(child->pid()), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
        const std::string text = errno_text();
        { auto stopped = std::move(*child); }  // stop_keep_awake
        return store_error(state, generation, "systemd-inhibit: " + text);
    }
    // With WNOHANG, waitid also succeeds for a running child and si_pid then stays 0; any other
    // value means it has already ended.
    if (info.si_pid != 0) return store_error(state, generation, "systemd-inhibit exited (" + exit_words(info) + ")");

    auto slot = state.keep_awake.lock_or_panic(HomeServerState::keep_awake_lock);
    if (state.keep_awake_generation.load() != generation) return;  // turned off meanwhile: the child goes
    slot->emplace(KeepAwake{std::move(*child)});
    state.keep_awake_error.lock_or_panic(HomeServerState::keep_awake_error_lock)->reset();
}

}  // namespace

HomeServerInfo set_home_keep_awake(HomeServerState& state, bool on) {
    {
        std::lock_guard change(state.keep_awake_change);
        if (on) {
            keep_awake_on(state);
        } else {
            state.keep_awake_generation.fetch_add(1);
            state.keep_awake.lock_or_panic(HomeServerState::keep_awake_lock)->reset();  // stop_keep_awake
            state.keep_awake_error.lock_or_panic(HomeServerState::keep_awake_error_lock)->reset();
        }
    }
    return read_home_server_info(state);
}

}  // namespace quill::home_server
