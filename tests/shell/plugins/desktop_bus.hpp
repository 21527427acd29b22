// A private session bus for a test (GLib's GTestDBus: a dbus-daemon of the
// test's own, named in DBUS_SESSION_BUS_ADDRESS while it lives) and the
// desktop's services on it as fake_desktop_services.py plays them.
#pragma once

#include <gio/gio.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/strict_json.hpp"

extern char** environ;

namespace quill::testing {

class PrivateBus {
public:
    PrivateBus() : bus_(g_test_dbus_new(G_TEST_DBUS_NONE)) { g_test_dbus_up(bus_); }
    ~PrivateBus() {
        g_test_dbus_down(bus_);
        g_object_unref(bus_);
    }
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;
    std::string address() const { return g_test_dbus_get_bus_address(bus_); }

private:
    GTestDBus* bus_;
};

// The fake services, started on the current session bus; gone with this.
class FakeDesktop {
public:
    FakeDesktop(const std::filesystem::path& record, const std::vector<std::string>& services) : record_(record) {
        std::vector<std::string> args = {"/usr/bin/python3", QUILL_FAKE_DESKTOP_SERVICES, record.string()};
        args.insert(args.end(), services.begin(), services.end());
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        int out[2];
        if (::pipe(out) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        // Ready once it printed "ready" (every name owned).
        std::string said;
        char ch;
        while (said.find("ready") == std::string::npos && ::read(out[0], &ch, 1) == 1) said += ch;
        ready_ = said.find("ready") != std::string::npos;
        out_ = out[0];  // kept open: the service may still write
    }
    ~FakeDesktop() {
        if (out_ >= 0) ::close(out_);
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    FakeDesktop(const FakeDesktop&) = delete;
    FakeDesktop& operator=(const FakeDesktop&) = delete;

    bool ready() const { return ready_; }
    // Every call recorded so far, in order.
    std::vector<json::Json> calls() const {
        std::vector<json::Json> out;
        std::ifstream in(record_);
        for (std::string line; std::getline(in, line);)
            if (!line.empty()) out.push_back(json::Json::parse(line));
        return out;
    }

private:
    std::filesystem::path record_;
    pid_t pid_ = -1;
    int out_ = -1;
    bool ready_ = false;
};

}  // namespace quill::testing
