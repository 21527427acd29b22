#include "local_server/pending.hpp"

#include <mutex>

#include "core/runtime.hpp"
#include "local_server/uuid.hpp"

namespace quill::local_server {

namespace detail {

struct ReplySlot {
    Poster run_done;  // constant after construction

    std::mutex mutex;
    bool decided = false;                   // guarded by mutex
    std::function<void(Forwarded)> done;    // guarded by mutex
    TimerHandle timer;                      // guarded by mutex

    // The first outcome wins; `done` runs through `run_done`.
    bool complete(ForwardOutcome outcome, std::string text = {}) {
        std::function<void(Forwarded)> cb;
        TimerHandle t;
        {
            std::lock_guard lock(mutex);
            if (decided) return false;
            decided = true;
            cb = std::move(done);
            t = timer;
        }
        t.cancel();
        if (!cb) return true;
        auto task = [cb = std::move(cb), f = Forwarded{outcome, std::move(text)}]() mutable { cb(std::move(f)); };
        if (run_done) run_done(std::move(task));
        else Runtime::global().spawn(std::move(task));
        return true;
    }
};

}  // namespace detail

PendingReply& PendingReply::operator=(PendingReply&& other) noexcept {
    if (this != &other) {
        if (slot_) slot_->complete(ForwardOutcome::dropped);
        slot_ = std::move(other.slot_);
    }
    return *this;
}

PendingReply::~PendingReply() {
    if (slot_) slot_->complete(ForwardOutcome::dropped);
}

bool PendingReply::send(std::string text) {
    auto slot = std::exchange(slot_, nullptr);
    return slot && slot->complete(ForwardOutcome::answered, std::move(text));
}

namespace {

// Takes the entry of `id` out of the table, if it is still there.
std::optional<PendingReply> take_entry(PoisonMutex<PendingTable>& pending, std::string_view lock_name,
                                       std::string_view id) {
    auto table = pending.lock_or_panic(lock_name);
    auto it = table->find(id);
    if (it == table->end()) return std::nullopt;
    PendingReply reply = std::move(it->second);
    table->erase(it);
    return reply;
}

}  // namespace

void forward_to_page(shell::Events& events, PoisonMutex<PendingTable>& pending, std::string_view lock_name,
                     PageRequest request, std::function<void(Forwarded)> done) {
    auto slot = std::make_shared<detail::ReplySlot>();
    slot->run_done = std::move(request.run_done);
    slot->done = std::move(done);
    const std::string id = new_uuid_v4();
    const std::string name(lock_name);
    pending.lock_or_panic(lock_name)->emplace(id, PendingReply(slot));

    // Whoever removes the entry first decides: an answer that came before
    // the page's own report stands.
    auto undelivered = [&pending, name, id, slot] {
        auto entry = take_entry(pending, name, id);
        if (!entry) return;
        slot->complete(ForwardOutcome::not_delivered);
    };
    try {
        // Room for the three members first: the object is a vector whose
        // growth copies its members, and the body can be tens of megabytes.
        json::Json payload = json::Json::object();
        payload.get_ref<json::Json::object_t&>().reserve(3);
        payload["id"] = id;
        payload["body"] = std::move(request.body);
        payload["session"] = request.session ? json::Json(std::move(*request.session)) : json::Json(nullptr);
        events.emit_all_confirmed(request.event, payload, [undelivered](bool delivered) {
            if (!delivered) undelivered();
        });
    } catch (const std::exception&) {
        undelivered();  // a payload the page's bridge could not take
        return;
    }

    // The wait runs from the broadcast, not from the page's report, so a
    // page that never says whether it took the event still ends in time.
    std::lock_guard lock(slot->mutex);
    if (slot->decided) return;  // answered or refused while the event was being handed over
    slot->timer = Runtime::global().run_after(request.wait, [&pending, name, id, slot] {
        auto entry = take_entry(pending, name, id);
        if (!entry) return;  // an answer took it first and is on its way
        slot->complete(ForwardOutcome::timed_out);
    });
}

bool answer_pending(PoisonMutex<PendingTable>& pending, std::string_view lock_name, std::string_view id,
                    std::string text) {
    auto entry = take_entry(pending, lock_name, id);
    if (!entry) return false;
    entry->send(std::move(text));
    return true;
}

void clear_pending(PoisonMutex<PendingTable>& pending, std::string_view lock_name) {
    PendingTable old;
    {
        auto table = pending.lock_or_panic(lock_name);
        old.swap(*table);
    }
}

}  // namespace quill::local_server
