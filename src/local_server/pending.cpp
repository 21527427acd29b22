#include "local_server/pending.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "core/runtime.hpp"
#include "local_server/uuid.hpp"

namespace quill::local_server {

namespace detail {
struct ReplySlot;
}

namespace {

using Clock = std::chrono::steady_clock;
using SlotPtr = std::shared_ptr<detail::ReplySlot>;
using Deadlines = std::multimap<Clock::time_point, SlotPtr>;

// The waits of every parked request, in order of their ends, on one timer
// set for the earliest. A request answered in time leaves the list without
// touching the timer: a timer per request would cost a cancellation, and so
// a wake-up of an executor thread, on every answer.
class ReplyDeadlines {
public:
    static ReplyDeadlines& get() {
        // Never destroyed: the executor may still run its handler at exit.
        static auto* deadlines = new ReplyDeadlines(Runtime::global().io());
        return *deadlines;
    }

    // Locked by the caller: `slot`'s mutex (so an outcome cannot pass first).
    void add(const SlotPtr& slot, Clock::time_point end);
    void remove(detail::ReplySlot& slot);

private:
    explicit ReplyDeadlines(boost::asio::io_context& io) : timer_(io) {}
    void arm_locked(Clock::time_point end);
    void expire(std::uint64_t generation);

    std::mutex mutex_;
    boost::asio::steady_timer timer_;  // used under mutex_ only
    Deadlines waits_;                  // guarded by mutex_
    std::optional<Clock::time_point> armed_;  // guarded by mutex_
    std::uint64_t generation_ = 0;            // guarded by mutex_; tells stale handlers apart
};

}  // namespace

namespace detail {

struct ReplySlot {
    Poster run_done;  // constant after construction
    // Where the entry is parked, for the time-out (constant after construction).
    PoisonMutex<PendingTable>* table = nullptr;
    std::string lock_name, id;

    std::mutex mutex;
    bool decided = false;                   // guarded by mutex
    std::function<void(Forwarded)> done;    // guarded by mutex

    // In the list of waits (guarded by the list's mutex).
    std::optional<Deadlines::iterator> wait;

    // The first outcome wins; `done` runs through `run_done`.
    bool complete(ForwardOutcome outcome, std::string text = {}) {
        std::function<void(Forwarded)> cb;
        {
            std::lock_guard lock(mutex);
            if (decided) return false;
            decided = true;
            cb = std::move(done);
        }
        ReplyDeadlines::get().remove(*this);
        if (!cb) return true;
        auto task = [cb = std::move(cb), f = Forwarded{outcome, std::move(text)}]() mutable { cb(std::move(f)); };
        if (run_done) run_done(std::move(task));
        else Runtime::global().spawn(std::move(task));
        return true;
    }
};

}  // namespace detail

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

void ReplyDeadlines::add(const SlotPtr& slot, Clock::time_point end) {
    std::lock_guard lock(mutex_);
    slot->wait = waits_.emplace(end, slot);
    if (!armed_ || end < *armed_) arm_locked(end);
}

void ReplyDeadlines::remove(detail::ReplySlot& slot) {
    SlotPtr last;  // the list's reference, let go after the lock
    std::lock_guard lock(mutex_);
    if (!slot.wait) return;
    last = std::move((*slot.wait)->second);
    waits_.erase(*slot.wait);
    slot.wait.reset();
}

void ReplyDeadlines::arm_locked(Clock::time_point end) {
    armed_ = end;
    const std::uint64_t generation = ++generation_;
    timer_.expires_at(end);
    timer_.async_wait([this, generation](const boost::system::error_code& ec) {
        if (!ec) expire(generation);
    });
}

void ReplyDeadlines::expire(std::uint64_t generation) {
    std::vector<SlotPtr> ended;
    {
        std::lock_guard lock(mutex_);
        if (generation != generation_) return;  // set again since
        armed_.reset();
        const auto now = Clock::now();
        while (!waits_.empty() && waits_.begin()->first <= now) {
            ended.push_back(std::move(waits_.begin()->second));
            ended.back()->wait.reset();
            waits_.erase(waits_.begin());
        }
        if (!waits_.empty()) arm_locked(waits_.begin()->first);
    }
    for (const auto& slot : ended) {
        auto entry = take_entry(*slot->table, slot->lock_name, slot->id);
        if (!entry) continue;  // an answer took it first and is on its way
        slot->complete(ForwardOutcome::timed_out);
    }
}

}  // namespace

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

void forward_to_page(shell::Events& events, PoisonMutex<PendingTable>& pending, std::string_view lock_name,
                     PageRequest request, std::function<void(Forwarded)> done) {
    auto slot = std::make_shared<detail::ReplySlot>();
    slot->run_done = std::move(request.run_done);
    slot->done = std::move(done);
    slot->table = &pending;
    slot->lock_name = std::string(lock_name);
    slot->id = new_uuid_v4();
    const std::string& id = slot->id;
    const std::string& name = slot->lock_name;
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
    ReplyDeadlines::get().add(slot, Clock::now() + request.wait);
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
