// Requests that the page answers: a request is parked in a pending table
// under a fresh id, an event carries it to the page, and the page's answer
// command sends the text back through the table.
//
// forward_to_page() reports exactly one outcome per request:
//   answered       the page sent its text (possibly empty)
//   not_delivered  the page did not take the event (it is gone, navigating,
//                  or does not listen), as the page itself reports
//   dropped        the entry was dropped unanswered (the server stopped)
//   timed_out      the wait passed; the entry is removed
// An answer and the time-out race: whoever removes the entry first decides.
// An answer that removed the entry before the time-out could is delivered.
//
// Thread-safe. The table lock is held only to insert or remove an entry,
// never while waiting or while calling out.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/poison_mutex.hpp"
#include "shell/events.hpp"

namespace quill::local_server {

enum class ForwardOutcome { answered, not_delivered, dropped, timed_out };

struct Forwarded {
    ForwardOutcome outcome;
    std::string text;  // the page's answer when answered
};

namespace detail {
struct ReplySlot;
}

// The sending end of one parked request. Dropping it unsent gives the
// waiting request the outcome `dropped`.
class PendingReply {
public:
    explicit PendingReply(std::shared_ptr<detail::ReplySlot> slot) : slot_(std::move(slot)) {}
    PendingReply(PendingReply&&) noexcept = default;
    PendingReply& operator=(PendingReply&&) noexcept;
    ~PendingReply();

    // Delivers the page's answer. False when the request has already got its
    // outcome (it timed out meanwhile).
    bool send(std::string text);

private:
    std::shared_ptr<detail::ReplySlot> slot_;
};

using PendingTable = std::map<std::string, PendingReply, std::less<>>;

// Runs a task later, never inline, on a thread of the global runtime.
using Poster = std::function<void(std::function<void()>)>;

struct PageRequest {
    std::string event;                   // "<server>://request"
    std::string body;                    // the request text, carried as a JSON string
    std::optional<std::string> session;  // the session id, or null
    std::chrono::milliseconds wait;      // how long the page may take
    Poster run_done;                     // where `done` runs; empty: anywhere on the runtime
};

// Parks `request`, broadcasts {id, body, session} under its event, and calls
// `done` once with the outcome through `request.run_done` (never inline).
// The wait for the answer starts with the broadcast.
// `pending` and `events` must outlive the wait.
void forward_to_page(shell::Events& events, PoisonMutex<PendingTable>& pending, std::string_view lock_name,
                     PageRequest request, std::function<void(Forwarded)> done);

// The answer command: removes the entry of `id` and sends `text` through it.
// False when there was no such entry (unknown, answered or timed out).
bool answer_pending(PoisonMutex<PendingTable>& pending, std::string_view lock_name, std::string_view id,
                    std::string text);

// Drops every entry (their requests see `dropped`), outside the lock.
void clear_pending(PoisonMutex<PendingTable>& pending, std::string_view lock_name);

}  // namespace quill::local_server
