/*
 * Takes in call bodies that the page sends in pieces and feeds them to the reader of the call.
 * open() registers a body under a new id, piece() checks each arriving request against the queue,
 * and read_piece() and put_piece() fetch its bytes and store them. claim() hands the queue to the
 * call, before or after pieces have come. The map is worked on from the main loop, so news from
 * the reader's thread is posted there and ends in retry(). A body leaves the map when it is
 * claimed and whole, or through drop(), which answers the requests still waiting.
 */
#include "arriving_bodies.hpp"

#include "scheme_io.hpp"
#include "shell/config.hpp"

namespace shell::gtk {
namespace {

const std::string k_reader_gone = "the call no longer reads its body";
const std::string k_never_claimed = "no call took the body";

void answer(WebKitURISchemeRequest* request, InvokeReply reply) {
    finish_request(request, ipc::reply_for(std::move(reply), k_page_origin, {}));
}

void refuse(WebKitURISchemeRequest* request, const std::string& why) {
    answer(request, InvokeReply::error_message(why));
}

// Holds the owner weakly, so a pending timer neither keeps it alive nor touches it after its end.
struct ClaimTimer {
    std::weak_ptr<ArrivingBodies> bodies;
    std::uint64_t id;
};

}  // namespace

ArrivingBodies::ArrivingBodies(MainThread main, std::chrono::milliseconds patience)
    : main_(main), patience_(patience) {}

// Requests parked in a body are answered here. A read still under way finds its weak pointer
// expired and refuses its own request.
ArrivingBodies::~ArrivingBodies() { clear("the window that sent the call's body is gone"); }

quill::Result<std::uint64_t> ArrivingBodies::open(std::uint64_t size) {
    if (size > ipc::k_largest_body)
        return quill::fail("a body of " + std::to_string(size) + " bytes is larger than calls take");
    // The bound is inclusive: a body of exactly k_body_piece bytes is refused, one byte more is
    // accepted.
    if (size <= ipc::k_body_piece)
        return quill::fail("a body of " + std::to_string(size) + " bytes goes whole, not in pieces");
    if (bodies_.size() >= ipc::k_most_open_bodies) return quill::fail("the page has too many bodies open");
    const std::uint64_t id = next_id_++;
    auto queue = std::make_shared<quill::PieceQueue>(size, ipc::k_body_piece, ipc::k_body_room, patience_);
    // The reader's thread: the pieces that wait for room are retried here.
    queue->on_room([main = main_, weak = weak_from_this(), id] {
        // Captures only the weak pointer and the id, because the body or its owner may be gone
        // when the task runs.
        main.post([weak, id] {
            if (auto self = weak.lock()) self->retry(id);
        });
    });
    Body body;
    body.queue = queue;
    // Until the claim this strong reference keeps the queue alive; the `queue` member is weak.
    body.unclaimed = std::move(queue);
    // The destroy callback frees the ClaimTimer both when the timeout fires and when the source is
    // removed early.
    body.claim_timer = g_timeout_add_full(
        G_PRIORITY_DEFAULT, static_cast<guint>(patience_.count()), &ArrivingBodies::on_claim_timeout,
        new ClaimTimer{weak_from_this(), id}, [](gpointer p) { delete static_cast<ClaimTimer*>(p); });
    bodies_.emplace(id, std::move(body));
    return id;
}

gboolean ArrivingBodies::on_claim_timeout(gpointer data) {
    const auto* timer = static_cast<ClaimTimer*>(data);
    if (auto self = timer->bodies.lock()) {
        auto it = self->bodies_.find(timer->id);
        if (it != self->bodies_.end() && it->second.unclaimed) {
            // Cleared first so that drop() does not remove the source that is now running.
            it->second.claim_timer = 0;  // this source ends with the return
            self->drop(it, k_never_claimed);
        }
    }
    return G_SOURCE_REMOVE;
}

quill::Result<std::shared_ptr<quill::PieceQueue>> ArrivingBodies::claim(std::uint64_t id) {
    // A body that failed before its claim reports the real reason here instead of "not open".
    if (auto failed = failed_.find(id); failed != failed_.end()) return quill::fail(failed->second);
    auto it = bodies_.find(id);
    if (it == bodies_.end() || !it->second.unclaimed)
        return quill::fail("the call's body " + std::to_string(id) + " is not open");
    Body& body = it->second;
    if (body.claim_timer) g_source_remove(std::exchange(body.claim_timer, 0));
    // From here the caller owns the queue. Once it lets go, the weak pointer fails to lock, which
    // is how the other methods notice that the reader is gone.
    std::shared_ptr<quill::PieceQueue> queue = std::move(body.unclaimed);
    // A whole body needs nothing more from here.
    if (queue->whole()) bodies_.erase(it);
    return queue;
}

void ArrivingBodies::piece(WebKitURISchemeRequest* request, ipc::PieceAsk ask) {
    auto it = bodies_.find(ask.id);
    if (it == bodies_.end()) {
        refuse(request, "the call's body " + std::to_string(ask.id) + " is not open");
        return;
    }
    auto queue = it->second.queue.lock();
    if (!queue) {
        drop(it, k_reader_gone);
        refuse(request, k_reader_gone);
        return;
    }
    auto fit = queue->fits(ask.index);
    if (!fit) {
        // Copied because the text is used for both the drop and the refusal.
        const std::string why = fit.error();
        drop(it, why);
        refuse(request, why);
        return;
    }
    if (*fit == quill::PieceQueue::Fit::later) {
        if (it->second.waiting.size() >= ipc::k_most_waiting_pieces) {
            const std::string why = "too many of the body's pieces came at once";
            drop(it, why);
            refuse(request, why);
            return;
        }
        // Held unanswered and unread until the reader makes room and retry() looks at it again.
        it->second.waiting.emplace_back(retain(request), ask.index);
        return;
    }
    read_piece(ask.id, retain(request), ask.index);
}

void ArrivingBodies::read_piece(std::uint64_t id, gobj_ptr<WebKitURISchemeRequest> request, std::uint64_t index) {
    // Shared so that the callback keeps the request alive until its bytes have arrived.
    std::shared_ptr<WebKitURISchemeRequest> ref(std::move(request));
    // A piece never takes more room than a piece: one longer is refused
    // for its length once a byte past it is read.
    read_request_body(
        ref.get(),
        [weak = weak_from_this(), id, ref, index](quill::Bytes bytes) {
            auto self = weak.lock();
            if (!self) {
                refuse(ref.get(), "the window that sent the call's body is gone");
                return;
            }
            self->put_piece(id, ref.get(), index, std::move(bytes));
        },
        ipc::k_body_piece);
}

void ArrivingBodies::put_piece(std::uint64_t id, WebKitURISchemeRequest* request, std::uint64_t index,
                               quill::Bytes bytes) {
    // Looked up again by id, since the body may have been dropped while the bytes were being read.
    auto it = bodies_.find(id);
    auto queue = it == bodies_.end() ? nullptr : it->second.queue.lock();
    if (!queue) {
        if (it != bodies_.end()) drop(it, k_reader_gone);
        refuse(request, it == bodies_.end() ? "the call's body " + std::to_string(id) + " is not open" : k_reader_gone);
        return;
    }
    // A piece the queue rejects ends the whole body, not just this request.
    if (auto put = queue->put(index, std::move(bytes)); !put) {
        drop(it, put.error());
        refuse(request, put.error());
        return;
    }
    // The page gets its answer only after the queue has taken the piece.
    answer(request, InvokeReply::ok_json("null"));
    // A claimed body that is whole needs nothing more from here.
    if (!it->second.unclaimed && queue->whole()) bodies_.erase(it);
}

void ArrivingBodies::retry(std::uint64_t id) {
    auto it = bodies_.find(id);
    if (it == bodies_.end()) return;
    auto queue = it->second.queue.lock();
    if (!queue) {
        drop(it, k_reader_gone);
        return;
    }
    // A reader that ran out of patience: the body is over.
    if (auto failure = queue->failure()) {
        drop(it, *failure);
        return;
    }
    // Taken out first, because the loop puts pieces that still have no room back into the same
    // list.
    auto waiting = std::move(it->second.waiting);
    it->second.waiting.clear();
    for (auto& [request, index] : waiting) {
        auto fit = queue->fits(index);
        if (!fit) {
            refuse(request.get(), fit.error());
            continue;
        }
        if (*fit == quill::PieceQueue::Fit::later) it->second.waiting.emplace_back(std::move(request), index);
        else read_piece(id, std::move(request), index);
    }
}

void ArrivingBodies::drop(std::map<std::uint64_t, Body>::iterator it, const std::string& why) {
    // Only an unclaimed body leaves its reason behind, for a claim() still to come; a claimed one
    // tells its reader through abandon(). The record is capped, so a claim whose entry was pushed
    // out gets "not open".
    if (it->second.unclaimed) {
        failed_[it->first] = why;
        if (failed_.size() > ipc::k_most_open_bodies) failed_.erase(failed_.begin());
    }
    // Moved out before the erase, so the queue of an unclaimed body and the waiting requests
    // outlive the map entry.
    Body body = std::move(it->second);
    bodies_.erase(it);
    if (body.claim_timer) g_source_remove(body.claim_timer);
    if (auto queue = body.queue.lock()) queue->abandon(why);
    for (auto& [request, index] : body.waiting) refuse(request.get(), why);
}

void ArrivingBodies::clear(const std::string& why) {
    while (!bodies_.empty()) drop(bodies_.begin(), why);
    // Comes after the drops, since dropping unclaimed bodies adds entries here.
    failed_.clear();
}

}  // namespace shell::gtk
