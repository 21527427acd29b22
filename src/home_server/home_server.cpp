#include "home_server/home_server.hpp"

#include "core/log.hpp"
#include "home_listener.hpp"
#include "home_server/log_target.hpp"
#include "local_server/uuid.hpp"

namespace quill::home_server {

Result<HomeServerInfo> start_home_server(HomeServerState& state, std::optional<std::uint16_t> requested) {
    if (state.server.lock_or_panic(HomeServerState::server_lock)->has_value()) return read_home_server_info(state);

    const std::uint16_t port = requested.value_or(k_home_default_port);
    auto listener = HomeListener::bind_any(port);
    if (!listener) return fail(std::move(listener.error()));
    const std::uint16_t bound = (*listener)->port();

    auto [sender, receiver] = local_server::shutdown_channel();
    {
        auto server = state.server.lock_or_panic(HomeServerState::server_lock);
        // Another start won the race: its server stands, this listener and
        // token go.
        if (server->has_value()) {
            listener->reset();
        } else {
            const std::uint64_t run_id = open_hub(*state.hub);
            server->emplace(RunningServer{local_server::new_uuid_v4(), {}, std::move(sender), bound, run_id});
            auto run = std::make_shared<ServerRun>(state, run_id);
            run->pools = make_admission_pools();
            run->deadline = state.admission_deadline;
            run->timings = state.device_timings;
#ifdef QUILL_HOME_SERVER_TEST_SEAMS
            run->before_device_joins = state.before_device_joins;
#endif
            serve_home(std::move(*listener), std::move(run), std::move(receiver));
            log::info(k_log_target, "[home-server] signaling on 0.0.0.0:{}", bound);
        }
    }
    return read_home_server_info(state);
}

HomeServerInfo stop_home_server(HomeServerState& state) {
    std::optional<RunningServer> stopped;
    HubClients leaving;
    {
        auto server = state.server.lock_or_panic(HomeServerState::server_lock);
        stopped = std::move(*server);
        server->reset();
        // Together with the slot, so that no start opens the hub for its run
        // in between; from here on no device of the stopped run joins.
        leaving = close_hub(*state.hub);
    }
    // Every queue closes: each device's send loop says goodbye with a close
    // frame. Before the shutdown, which waits for those goodbyes.
    leaving.clear();
    // Fires the shutdown signal (dropping the token and the nonce cache):
    // the listener closes and every connection of the run ends before it
    // returns.
    stopped.reset();
    state.keep_awake_generation.fetch_add(1);
    {
        auto child = state.keep_awake.lock_or_panic(HomeServerState::keep_awake_lock);
        child->reset();  // stop_keep_awake
    }
    state.keep_awake_error.lock_or_panic(HomeServerState::keep_awake_error_lock)->reset();
    return read_home_server_info(state);
}

HomeServerInfo read_home_server_info(HomeServerState& state) {
    HomeServerInfo info;
    {
        auto server = state.server.lock_or_panic(HomeServerState::server_lock);
        {
            auto hub = state.hub->lock();
            info.clients = hub->clients.size();
            info.rooms = hub->rooms.size();
        }
        if (*server) {
            info.running = true;
            info.port = (*server)->port;
            info.token = (*server)->token;
        }
    }
    if (info.running)
        if (auto address = lan_ipv4_address()) info.addresses.push_back(std::move(*address));
    info.keep_awake = state.keep_awake.lock_or_panic(HomeServerState::keep_awake_lock)->has_value();
    info.keep_awake_error = *state.keep_awake_error.lock_or_panic(HomeServerState::keep_awake_error_lock);
    return info;
}

UpgradeDecision decide_device_upgrade(HomeServerState& state, std::optional<std::string_view> query,
                                      std::uint64_t now_ms, std::optional<std::uint64_t> run) {
    auto server = state.server.lock_or_panic(HomeServerState::server_lock);
    if (!*server || (run && (*server)->run != *run)) return {401, false, std::nullopt};
    if (check_device_proof((*server)->token, query, now_ms, (*server)->nonces))
        return {0, false, (*server)->token};
    if (is_hello_query(query)) return {0, true, std::nullopt};
    return {401, false, std::nullopt};
}

}  // namespace quill::home_server
