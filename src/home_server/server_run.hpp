// What the server task and its connections share during one run of the
// home server.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "home_server/device_hub.hpp"
#include "home_server/home_server.hpp"
#include "home_server/limits.hpp"

namespace quill::home_server {

// How long the end of a run lets its devices finish their close handshakes
// before it cuts them, and how long it then waits for the cut ones to go.
inline constexpr std::chrono::milliseconds k_run_close_grace{1'000};
inline constexpr std::chrono::milliseconds k_run_cut_wait{5'000};

struct ServerRun {
    ServerRun(HomeServerState& state, std::uint64_t run_id) : id(run_id), hub(state.hub), state_(&state) {}

    const std::uint64_t id;  // the hub's and the server record's number of this run
    // Shared, so that a device still finishing after the stop (and after its
    // state is gone) leaves a hub that exists.
    std::shared_ptr<DeviceHub> hub;
    AdmissionPools pools;
    std::chrono::milliseconds deadline{k_admission_deadline};
    DeviceTimings timings;
#ifdef QUILL_HOME_SERVER_TEST_SEAMS
    std::function<void()> before_device_joins;
#endif
    // Set when the shutdown signal fires: the accept loop takes nothing more.
    std::atomic<bool> stopped{false};

    // Cuts one connection: at once when it has not become a device yet, and
    // also when it has if `admitted_too`. Called from the stopping thread;
    // must not block.
    using Cut = std::function<void(bool admitted_too)>;

    // A place for every connection from its acceptance to its end (and one
    // for the accept loop, with no cut): the run has ended when none is
    // left. None once the run is ending.
    std::optional<std::uint64_t> enter(Cut cut);
    void leave(std::uint64_t place);
    // Called by the shutdown, after the listener has closed: no place is
    // given any more; connections that are not devices yet are cut, devices
    // (whose queues the stop has closed) get k_run_close_grace to finish
    // their close handshakes, then every connection left is cut. Returns
    // once no place is held (or when the runtime has stopped and nothing
    // would run), so that a stop returns with nothing of the run open.
    void end_connections();

    // The decision on an upgrade, taken against the server's state while the
    // run lasts; 401 once the run has stopped.
    UpgradeDecision decide_upgrade(std::optional<std::string_view> query, std::uint64_t now_ms) {
        std::lock_guard lock(state_mutex_);
        if (!state_) return {401, false, std::nullopt};
        return decide_device_upgrade(*state_, query, now_ms, id);
    }
    // Called by the shutdown, on the stopping thread: once it returns no
    // connection of this run touches the state, which may then go.
    void forget_state() {
        std::lock_guard lock(state_mutex_);
        state_ = nullptr;
    }

private:
    void cut_all(bool admitted_too);
    // False when places are still held at `until`.
    bool wait_until_empty(std::chrono::steady_clock::time_point until);

    std::mutex places_mutex_;
    std::condition_variable places_left_;
    bool ending_ = false;                     // guarded by places_mutex_
    std::uint64_t next_place_ = 0;            // guarded by places_mutex_
    std::map<std::uint64_t, Cut> places_;     // guarded by places_mutex_

    std::mutex state_mutex_;  // before the state's own locks
    HomeServerState* state_;  // guarded by state_mutex_
};

// One held place of a run; leaving it (by destruction) may end the run's
// wait. Move-only.
class RunPlace {
public:
    RunPlace() = default;
    RunPlace(std::shared_ptr<ServerRun> run, std::uint64_t place) : run_(std::move(run)), place_(place) {}
    RunPlace(RunPlace&& other) noexcept : run_(std::move(other.run_)), place_(other.place_) {}
    RunPlace& operator=(RunPlace&& other) noexcept {
        if (this != &other) {
            release();
            run_ = std::move(other.run_);
            place_ = other.place_;
        }
        return *this;
    }
    ~RunPlace() { release(); }

private:
    void release() {
        if (auto run = std::move(run_)) run->leave(place_);
    }
    std::shared_ptr<ServerRun> run_;
    std::uint64_t place_ = 0;
};

// A place in `run`, or none once it is ending.
inline std::optional<RunPlace> enter_run(const std::shared_ptr<ServerRun>& run, ServerRun::Cut cut) {
    const auto place = run->enter(std::move(cut));
    if (!place) return std::nullopt;
    return RunPlace(run, *place);
}

}  // namespace quill::home_server
