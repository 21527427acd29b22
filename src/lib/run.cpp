/*
 * Turns the process's own arguments into a mode and ends the process with that mode's exit code.
 * Child modes exit inside the switch in run; desktop alone leaves it and goes on to the panic hook
 * and run_desktop.
 */
#include "lib/run.hpp"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "core/panic.hpp"
#include "desktop.hpp"
#include "local_ai/pool/child.hpp"

namespace quill {

ModeChoice choose_mode(const std::vector<std::string>& args) {
    if (args.size() < 2) return {};
    const std::string& first = args[1];
    if (first == k_coordinator_switch) return {Mode::coordinator, {}, {}};
    if (first == k_worker_switch) {
        // Program path, switch, endpoint and cache folder make four entries; with three, the
        // folder is missing and the usage text is chosen. Entries after the fourth are ignored.
        if (args.size() < 4) return {Mode::worker_usage, {}, {}};
        return {Mode::worker, args[2], args[3]};
    }
    return {};
}

std::string worker_usage_line() { return "usage: " + std::string(k_worker_switch) + " <ip:port> <cache-dir>\n"; }

std::vector<std::string> process_arguments() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> args;
    std::size_t start = 0;
    while (start < all.size()) {
        // Each argument ends with a NUL, so "a\0\0b\0" gives "a", an empty string and "b". A file
        // that cannot be read gives no arguments, which choose_mode takes as desktop.
        std::size_t end = all.find('\0', start);
        if (end == std::string::npos) end = all.size();
        args.emplace_back(all, start, end - start);
        start = end + 1;
    }
    return args;
}

void run() {
    const std::vector<std::string> args = process_arguments();
    const ModeChoice choice = choose_mode(args);
    switch (choice.mode) {
        case Mode::coordinator:
            std::exit(local_ai::pool::run_pool_coordinator());
        case Mode::worker_usage: {
            const std::string line = worker_usage_line();
            std::fwrite(line.data(), 1, line.size(), stderr);
            std::exit(2);
        }
        case Mode::worker:
            std::exit(local_ai::pool::run_rpc_worker(choice.endpoint, choice.cache_dir));
        case Mode::desktop:
            break;
    }
    install_panic_hook();
    std::exit(run_desktop(args));
}

}  // namespace quill
