// The gate the page's calls pass through while the application lives. A
// call enters before it touches the application and holds its pass until
// it is done; once the application begins to go away it closes the gate:
// no call enters any more, and the teardown waits for the passes still out
// before it frees what the calls use.
//
// The gate is shared: a task on the blocking pool holds its pass (and so
// the gate) without holding the application.
//
// Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

namespace shell {

// What a call that comes after the gate closed is answered.
inline constexpr std::string_view k_closing_message = "the application is closing";

class CallGate : public std::enable_shared_from_this<CallGate> {
    struct Ticket;

public:
    // Copies share one pass; the call has left when the last one goes.
    using Pass = std::shared_ptr<const Ticket>;

    static std::shared_ptr<CallGate> make() { return std::shared_ptr<CallGate>(new CallGate); }

    // A pass for a call, or null once the gate is closed.
    Pass enter();
    // Lets no call in any more; the passes out stay valid.
    void close();
    bool closed() const;
    std::size_t under_way() const;

    // Waits until no pass is out, or `bound` has passed (false then).
    // `turn` runs between looks, so that what the calls wait for (the main
    // loop) goes on; it says whether it did anything, and when it did not
    // the wait sleeps a little or until the last call leaves.
    bool drain(std::chrono::milliseconds bound, const std::function<bool()>& turn);

private:
    struct Ticket {
        explicit Ticket(std::shared_ptr<CallGate> gate) : gate(std::move(gate)) {}
        Ticket(const Ticket&) = delete;
        Ticket& operator=(const Ticket&) = delete;
        ~Ticket() { gate->leave(); }
        std::shared_ptr<CallGate> gate;
    };

    CallGate() = default;
    void leave();

    mutable std::mutex mutex_;
    std::condition_variable left_;
    bool closed_ = false;       // guarded by mutex_
    std::size_t under_way_ = 0;  // guarded by mutex_
};

}  // namespace shell
