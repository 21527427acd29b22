/*
 * Starts and stops a local server run and keeps its port, token, shutdown sender and generation in
 * a shared frame. Start and stop hold the lifecycle lock throughout, so they never interleave.
 * Both raise the generation, which is how a periodic sweeper learns that its run is over.
 */
#include "local_server/frame.hpp"

#include "core/runtime.hpp"
#include "local_server/uuid.hpp"

namespace quill::local_server {

RunInfo read_run_info(ServerFrame& frame) {
    RunInfo info;
    info.port = frame.read_port();
    info.token = frame.read_token();
    return info;
}

Result<RunInfo> start_frame(ServerFrame& frame, const StartSteps& steps) {
    std::lock_guard lifecycle(frame.lifecycle);
    // A stored port means a run is active, so a second start returns that run's details and
    // changes nothing.
    if (frame.read_port()) return read_run_info(frame);

    // The steps that can return an error come before the frame is written, so a failed bind leaves
    // it as it was.
    auto listener = Listener::bind_loopback();
    if (!listener) return fail(std::move(listener.error()));
    auto port = (*listener)->local_port();
    if (!port) return fail(std::move(port.error()));

    std::string token = new_uuid_v4();
    auto [sender, receiver] = shutdown_channel();

    *frame.token.lock_or_panic(frame.token_lock) = token;
    *frame.port.lock_or_panic(frame.port_lock) = *port;
    {
        // A sender left from an earlier run is dropped, which ends its server.
        std::optional<ShutdownSender> old;
        {
            // This inner scope releases the slot's lock before the old sender is destroyed.
            auto slot = frame.shutdown.lock_or_panic(frame.shutdown_lock);
            old = std::exchange(*slot, std::move(sender));
        }
    }
    steps.clear_sessions();
    std::uint64_t g = 0;
    {
        auto gen = frame.generation.lock_or_panic(frame.generation_lock);
        g = ++*gen;
    }
    if (steps.after_store) steps.after_store(*port, token);
    start_sweeper(frame, g, steps.sweep_period, steps.sweep);
    serve(std::move(*listener),
          ServeOptions{steps.routes(g), k_body_limit, steps.limits, steps.admit, steps.log_target, steps.log_prefix},
          std::move(receiver));
    steps.emit_sessions();
    return RunInfo{*port, std::move(token)};
}

void stop_frame(ServerFrame& frame, const StopSteps& steps) {
    std::lock_guard lifecycle(frame.lifecycle);
    std::optional<ShutdownSender> sender;
    {
        auto slot = frame.shutdown.lock_or_panic(frame.shutdown_lock);
        // Taken out here but signalled only after the port, token, sessions and pending entries
        // are cleared and the generation raised.
        sender = std::exchange(*slot, std::nullopt);
    }
    frame.port.lock_or_panic(frame.port_lock)->reset();
    frame.token.lock_or_panic(frame.token_lock)->reset();
    steps.clear_sessions();
    clear_pending(frame.pending, frame.pending_lock);
    ++*frame.generation.lock_or_panic(frame.generation_lock);
    if (sender) sender->send();
    if (steps.after_signal) steps.after_signal();
    steps.emit_sessions();
}

namespace {

struct Sweeper : std::enable_shared_from_this<Sweeper> {
    Sweeper(ServerFrame& f, std::uint64_t g, std::chrono::milliseconds p, std::function<void()> s)
        : frame(f), generation(g), period(p), sweep(std::move(s)) {}

    void tick() {
        // If a start made generation 1, a stop makes it 2 and the next start 3; the sweeper
        // holding 1 sees the difference at its next tick and does not rearm.
        if (frame.read_generation() != generation) return;  // a stop or a newer start
        sweep();
        // Rearmed after the sweep returns, so one sweeper's sweeps do not overlap. The captured
        // pointer keeps the object alive between ticks.
        Runtime::global().run_after(period, [self = shared_from_this()] { self->tick(); });
    }

    // Held by reference, so the frame must outlive any tick still scheduled.
    ServerFrame& frame;
    const std::uint64_t generation;
    const std::chrono::milliseconds period;
    const std::function<void()> sweep;
};

}  // namespace

void start_sweeper(ServerFrame& frame, std::uint64_t g, std::chrono::milliseconds period, std::function<void()> sweep) {
    auto s = std::make_shared<Sweeper>(frame, g, period, std::move(sweep));
    // The first sweep is spawned at once, not after a period.
    Runtime::global().spawn([s] { s->tick(); });
}

}  // namespace quill::local_server
