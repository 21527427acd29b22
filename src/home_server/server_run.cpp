/*
 * Keeps a table of the places held during one server run and empties it when the run ends. Ending
 * first refuses new places and cuts connections that are not devices yet, then cuts the rest after
 * a grace period; the two waits, 1 and 5 seconds, bound the waiting before leftovers are only
 * logged.
 */
#include "server_run.hpp"

#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <vector>

#include "core/log.hpp"
#include "core/runtime.hpp"
#include "home_server/log_target.hpp"

namespace quill::home_server {

std::optional<std::uint64_t> ServerRun::enter(Cut cut) {
    std::lock_guard lock(places_mutex_);
    if (ending_) return std::nullopt;
    const std::uint64_t place = ++next_place_;
    places_.emplace(place, std::move(cut));
    return place;
}

void ServerRun::leave(std::uint64_t place) {
    {
        std::lock_guard lock(places_mutex_);
        places_.erase(place);
        if (!places_.empty()) return;
    }
    places_left_.notify_all();
}

void ServerRun::cut_all(bool admitted_too) {
    std::vector<Cut> cuts;
    {
        std::lock_guard lock(places_mutex_);
        // Set under the same lock as the copying, so no connection can enter without being either
        // refused or cut. The cuts run after the lock is released, because one that leads to
        // leave() would need this mutex.
        ending_ = true;
        for (const auto& [_, cut] : places_)
            if (cut) cuts.push_back(cut);
    }
    for (const auto& cut : cuts) cut(admitted_too);
}

bool ServerRun::wait_until_empty(std::chrono::steady_clock::time_point until) {
    auto& io = Runtime::global().io();
    std::unique_lock lock(places_mutex_);
    while (!places_.empty()) {
        // At exit the executor may be gone: nothing would ever leave.
        if (io.stopped()) return true;
        const auto now = std::chrono::steady_clock::now();
        if (now >= until) return false;
        // Waiting in slices of at most 20 ms lets the loop notice a stopped executor, which
        // notifies nobody.
        places_left_.wait_until(lock, std::min(until, now + std::chrono::milliseconds(20)));
    }
    return true;
}

void ServerRun::end_connections() {
    cut_all(false);
    if (wait_until_empty(std::chrono::steady_clock::now() + k_run_close_grace)) return;
    cut_all(true);
    if (wait_until_empty(std::chrono::steady_clock::now() + k_run_cut_wait)) return;
    std::size_t left = 0;
    {
        std::lock_guard lock(places_mutex_);
        left = places_.size();
    }
    log::warn(k_log_target, "[home-server] {} connections still ending after the stop", left);
}

}  // namespace quill::home_server
