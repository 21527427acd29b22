// The large raw request bodies a window's page sends in pieces (see
// shell/ipc_protocol.hpp): opened with their size, claimed once by the call
// that reads them, and fed a piece at a time as the pieces come. A piece is
// answered once it is in the body; one past the body's room waits, unread
// and unanswered, until the call has read an earlier one. So the page's
// pieces in flight follow the reader's pace, and a body holds at most its
// room in memory.
//
// A bad piece (one that came twice, is past the end or has the wrong size)
// fails its body with that message, which the call then answers; so does a
// page that goes away, and a body no call claims within the patience.
//
// Main thread only. Keep it in a shared_ptr: pending reads and the readers'
// notices hold weak references.
#pragma once

#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/piece_queue.hpp"
#include "core/result.hpp"
#include "gobj.hpp"
#include "main_thread.hpp"
#include "shell/ipc_protocol.hpp"

namespace shell::gtk {

class ArrivingBodies : public std::enable_shared_from_this<ArrivingBodies> {
public:
    ArrivingBodies(MainThread main, std::chrono::milliseconds patience);
    ~ArrivingBodies();
    ArrivingBodies(const ArrivingBodies&) = delete;
    ArrivingBodies& operator=(const ArrivingBodies&) = delete;

    // A new body of `size` bytes, above one piece: its id; or "a body of
    // <size> bytes is larger than calls take", "a body of <size> bytes goes
    // whole, not in pieces", "the page has too many bodies open".
    quill::Result<std::uint64_t> open(std::uint64_t size);
    // The body for the call that reads it, once; the body's failure when it
    // failed before its call came, else "the call's body <id> is not open"
    // for an unknown id or one already claimed.
    quill::Result<std::shared_ptr<quill::PieceQueue>> claim(std::uint64_t id);
    // Puts the request's bytes into body ask.id as piece ask.index, and
    // answers the request: null once the piece is in, or 400 with why not.
    void piece(WebKitURISchemeRequest* request, ipc::PieceAsk ask);
    // Fails every body that is not whole yet with `why` and refuses its
    // waiting pieces (the page that sent them is gone).
    void clear(const std::string& why);
    std::size_t size() const { return bodies_.size(); }

private:
    struct Body {
        std::shared_ptr<quill::PieceQueue> unclaimed;  // held here until a call claims it
        std::weak_ptr<quill::PieceQueue> queue;        // then the call holds it
        std::vector<std::pair<gobj_ptr<WebKitURISchemeRequest>, std::uint64_t>> waiting;  // for room
        guint claim_timer = 0;
    };

    // Reads the request's bytes into the body, then answers it.
    void read_piece(std::uint64_t id, gobj_ptr<WebKitURISchemeRequest> request, std::uint64_t index);
    void put_piece(std::uint64_t id, WebKitURISchemeRequest* request, std::uint64_t index, quill::Bytes bytes);
    // Reading made room in body `id`, or its reader is gone.
    void retry(std::uint64_t id);
    // Ends body `id`: its queue fails with `why` (unless whole), waiting
    // pieces are refused with it.
    void drop(std::map<std::uint64_t, Body>::iterator it, const std::string& why);
    static gboolean on_claim_timeout(gpointer data);

    // constant after construction
    MainThread main_;
    std::chrono::milliseconds patience_;
    // main thread only
    std::uint64_t next_id_ = 1;
    std::map<std::uint64_t, Body> bodies_;
    // Why the last few bodies that failed did, for a call that comes late.
    std::map<std::uint64_t, std::string> failed_;
};

}  // namespace shell::gtk
