// A running home server on a port the system chose, real `ws` clients, and
// what the server logged.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "core/log.hpp"
#include "core/time.hpp"
#include "home_server/auth.hpp"
#include "home_server/home_server.hpp"
#include "ws_driver.hpp"

namespace quill::testing {

// Gives each test its own server state, a driver for the clients and a copy of the server's log
// lines. start() runs the server and stores the port and token that the clients and proof_query()
// then use, so it has to come before them. Log lines may arrive from server threads, hence the
// mutex around the list.
class HomeServerFixture : public ::testing::Test {
protected:
    HomeServerFixture() {
        previous_ = log::set_observer([this](const log::Record& r) {
            if (!r.message.starts_with("[home-server]")) return;
            std::lock_guard lock(log_mutex_);
            log_.push_back(r.message);
        });
    }
    // The server stops first, while the observer and the list it writes to still exist; then the
    // earlier observer returns.
    ~HomeServerFixture() override {
        home_server::stop_home_server(state);
        log::set_observer(previous_);
    }

    void SetUp() override {
        ASSERT_TRUE(std::filesystem::exists(std::string(QUILL_HOME_PEER_DIR) + "/node_modules/ws"))
            << "run scripts/setup.sh to install the pinned ws client";
    }

    void start() {
        auto info = home_server::start_home_server(state, 0);
        ASSERT_TRUE(info) << info.error();
        ASSERT_TRUE(info->port && info->token);
        port = *info->port;
        token = *info->token;
    }

    // A fresh, valid proof query for `token_text` (the running token by default).
    std::string proof_query(std::optional<std::string> token_text = std::nullopt) {
        static std::atomic<unsigned> counter{0};
        const std::string ts = std::to_string(now_ms());
        const std::string n = std::to_string(counter.fetch_add(1));
        // Zeros pad the counter to seven digits, so 7 gives testnonce0000007, and a new number
        // each call keeps nonces from repeating within the process.
        const std::string nonce = "testnonce" + std::string(n.size() < 7 ? 7 - n.size() : 0, '0') + n;
        return "ts=" + ts + "&nonce=" + nonce + "&proof=" + home_server::device_proof(token_text.value_or(token), ts, nonce);
    }

    std::vector<std::string> log_lines() {
        std::lock_guard lock(log_mutex_);
        return log_;
    }
    // Counts lines, not occurrences. It works on the copy from log_lines() and takes no lock
    // itself, since that call already locks the mutex.
    std::size_t log_count(std::string_view part) {
        std::size_t n = 0;
        for (const auto& l : log_lines()) n += l.find(part) != std::string::npos;
        return n;
    }

    home_server::HomeServerInfo info() { return home_server::read_home_server_info(state); }

    home_server::HomeServerState state;
    WsDriver peers;
    std::uint16_t port = 0;
    std::string token;

private:
    log::Observer previous_;
    std::mutex log_mutex_;
    std::vector<std::string> log_;
};

}  // namespace quill::testing
