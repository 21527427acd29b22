// A test's handle on the real `ws` clients of tests/peer/home/driver.mjs:
// commands go in as JSON lines, events come back and are kept in order, and
// the test waits for the ones it expects.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

// Starts a node child on driver.mjs and talks to it over two pipes: commands go to its standard
// input as one JSON object per line, and events come back the same way on its standard output. A
// reader thread parses that output into events_, which only grows, and wakes the test thread,
// whose waits and lookups search the list under mutex_. Nothing is consumed, so a wait also finds
// events that came before it began. When the output ends, done_ is set and waits stop early.
extern char** environ;

namespace quill::testing {

using JsonEvent = nlohmann::json;

class WsDriver {
public:
    WsDriver() {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        // The copies on descriptors 0 and 1 lose O_CLOEXEC, while the pipe ends they were made
        // from close when node starts.
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        const std::string script = std::string(QUILL_HOME_PEER_DIR) + "/driver.mjs";
        char* argv[] = {const_cast<char*>("node"), const_cast<char*>(script.c_str()), nullptr};
        // If node cannot be started, closing out[1] below leaves the output pipe without a writer:
        // the reader meets its end at once, sets done_, and waits come back without a match
        // instead of running out their time.
        if (posix_spawnp(&pid_, "node", &fa, nullptr, argv, environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        ::close(in[0]);
        ::close(out[1]);
        to_node_ = in[1];
        reader_ = std::thread([this, fd = out[0]] { read_events(fd); });
    }
    ~WsDriver() {
        if (to_node_ >= 0) ::close(to_node_);
        // The kill comes before the join: the reader leaves its loop only when the output pipe has
        // no writer left, so joining while node still runs could block.
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (reader_.joinable()) reader_.join();
    }

    void send(const nlohmann::json& command) {
        const std::string line = command.dump() + "\n";
        // ASSERT_EQ returns from this function only: a failed write marks the test as failed, but
        // the caller runs on.
        ASSERT_EQ(::write(to_node_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    }

    // Opens a WebSocket from `addr` with the query (none: no "?").
    void ws(const std::string& id, std::uint16_t port, const std::string& addr, std::optional<std::string> query) {
        nlohmann::json c = {{"op", "ws"}, {"id", id}, {"port", port}, {"addr", addr}};
        if (query) c["query"] = *query;
        send(c);
    }
    void text(const std::string& id, const std::string& text) { send({{"op", "send"}, {"id", id}, {"text", text}}); }

    // The first event (in order, from the start) matching `match`, waiting up
    // to `timeout` for it; null when none came.
    JsonEvent wait_for(const std::function<bool(const JsonEvent&)>& match,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        std::unique_lock lock(mutex_);
        JsonEvent found;
        // The predicate runs with mutex_ held, so `match` must not call this class's waits or
        // lookups. The list is searched before done_ is looked at, so an event that came just
        // before the output ended is still found.
        cv_.wait_for(lock, timeout, [&] {
            for (const auto& e : events_)
                if (match(e)) {
                    found = e;
                    return true;
                }
            return done_;
        });
        return found;
    }
    JsonEvent wait_event(const std::string& id, const std::string& ev,
                         std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        return wait_for([&](const JsonEvent& e) { return e["id"] == id && e["ev"] == ev; }, timeout);
    }
    // "open", "status", "close", "error" or "tcp-end": how a connection fared
    // first (null when nothing came within the time).
    JsonEvent outcome(const std::string& id, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        return wait_for(
            [&](const JsonEvent& e) {
                const std::string ev = e["ev"];
                return e["id"] == id && (ev == "open" || ev == "status" || ev == "close" || ev == "tcp-end");
            },
            timeout);
    }
    // True once `id` has had `n` events `ev` within `timeout`.
    bool wait_count(const std::string& id, const std::string& ev, std::size_t n,
                    std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        std::unique_lock lock(mutex_);
        auto count = [&] {
            std::size_t c = 0;
            for (const auto& e : events_) c += e["id"] == id && e["ev"] == ev;
            return c;
        };
        // done_ can end the wait with too few events, so the count is taken again; the lock is
        // still held, so it cannot have changed in between.
        return cv_.wait_for(lock, timeout, [&] { return count() >= n || done_; }) && count() >= n;
    }
    std::vector<JsonEvent> events_of(const std::string& id, const std::string& ev) {
        std::lock_guard lock(mutex_);
        std::vector<JsonEvent> out;
        for (const auto& e : events_)
            if (e["id"] == id && e["ev"] == ev) out.push_back(e);
        return out;
    }
    std::vector<std::string> messages(const std::string& id) {
        std::vector<std::string> out;
        for (const auto& e : events_of(id, "msg")) out.push_back(e["text"]);
        return out;
    }

private:
    void read_events(int fd) {
        std::string pending;
        char buf[65536];
        for (;;) {
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n <= 0) break;
            pending.append(buf, static_cast<std::size_t>(n));
            std::size_t nl;
            // One read may hold several lines or only part of one: after `{"a":1}`, a newline and
            // `{"b"`, the first object is stored and the rest stays in pending until its own
            // newline comes.
            while ((nl = pending.find('\n')) != std::string::npos) {
                auto e = nlohmann::json::parse(pending.substr(0, nl), nullptr, false);
                pending.erase(0, nl + 1);
                // parse is told not to throw, so a line that is not JSON comes back discarded and
                // is skipped.
                if (e.is_discarded()) continue;
                std::lock_guard lock(mutex_);
                events_.push_back(std::move(e));
                cv_.notify_all();
            }
        }
        ::close(fd);
        std::lock_guard lock(mutex_);
        done_ = true;
        cv_.notify_all();
    }

    pid_t pid_ = -1;
    int to_node_ = -1;
    std::thread reader_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<JsonEvent> events_;
    // Guarded by mutex_, like events_; set once, when node's output has ended.
    bool done_ = false;
};

}  // namespace quill::testing
