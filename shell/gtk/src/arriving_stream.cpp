/*
 * Wraps a shared PieceQueue in a GInputStream subclass, so that GIO readers can pull a body that
 * is still being filled. Blocking and asynchronous reads both end in copied, which turns the
 * queue's answer into a byte count or a GError. An asynchronous read first tries the queue on the
 * calling thread, and hands the blocking read_fn to a worker only when nothing is ready. The
 * stream holds one reference to the queue from arriving_stream_new until it is finalized.
 */
#include "arriving_stream.hpp"

#include <algorithm>
#include <cstring>

#include "gobj.hpp"
#include "piece_stream.hpp"

namespace shell::gtk {
namespace {

struct ArrivingStream {
    GInputStream parent;
    // A pointer to a shared_ptr, as GObject allocates the instance as raw memory and runs no C++
    // constructor or destructor on it.
    std::shared_ptr<quill::PieceQueue>* body;
};

struct ArrivingStreamClass {
    GInputStreamClass parent_class;
};

GType arriving_stream_get_type();
G_DEFINE_TYPE(ArrivingStream, arriving_stream, G_TYPE_INPUT_STREAM)

quill::PieceQueue& body_of(GInputStream* stream) { return **reinterpret_cast<ArrivingStream*>(stream)->body; }

// A piece the body handed out: copied into the reader's buffer.
gssize copied(quill::Result<std::span<const std::uint8_t>> piece, void* buffer, GError** error) {
    // The queue's message becomes the GError's text; -1 tells GIO to look at it.
    if (!piece) {
        g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_FAILED, piece.error().c_str());
        return -1;
    }
    // An empty piece may have a null data(), which memcpy must not get even for zero bytes. Its
    // count of 0 reads as the end of the stream.
    if (!piece->empty()) std::memcpy(buffer, piece->data(), piece->size());
    return static_cast<gssize>(piece->size());
}

// Keeps a piece within the reader's buffer as well as the piece limit, so copied needs no length
// check of its own.
gsize most(gsize count) { return std::min(count, static_cast<gsize>(k_max_piece)); }

gssize read_fn(GInputStream* stream, void* buffer, gsize count, GCancellable* cancellable, GError** error) {
    if (g_cancellable_set_error_if_cancelled(cancellable, error)) return -1;
    if (count == 0) return 0;
    return copied(body_of(stream).next(most(count)), buffer, error);
}

// Closing keeps the queue; its reference goes in arriving_stream_finalize, with the last reference
// to the stream.
gboolean close_fn(GInputStream*, GCancellable*, GError**) { return TRUE; }

// The buffer stays the caller's, who must keep it valid until the callback runs.
struct ReadAsk {
    void* buffer;
    gsize count;
};

void read_in_thread(GTask* task, gpointer stream, gpointer data, GCancellable* cancellable) {
    const auto* ask = static_cast<ReadAsk*>(data);
    GError* error = nullptr;
    const gssize n = read_fn(G_INPUT_STREAM(stream), ask->buffer, ask->count, cancellable, &error);
    // The task takes over the error, so it is not freed here.
    if (n < 0) g_task_return_error(task, error);
    else g_task_return_int(task, n);
}

// What is in is read at once; a read that must wait for the next piece
// waits on a worker thread.
void read_async(GInputStream* stream, void* buffer, gsize count, int priority, GCancellable* cancellable,
                GAsyncReadyCallback callback, gpointer data) {
    const auto task = adopt(g_task_new(stream, cancellable, callback, data));
    g_task_set_priority(task.get(), priority);
    GError* error = nullptr;
    if (g_cancellable_set_error_if_cancelled(cancellable, &error)) {
        g_task_return_error(task.get(), error);
        return;
    }
    if (count == 0) {
        g_task_return_int(task.get(), 0);
        return;
    }
    if (auto piece = body_of(stream).try_next(most(count))) {
        const gssize n = copied(std::move(*piece), buffer, &error);
        if (n < 0) g_task_return_error(task.get(), error);
        else g_task_return_int(task.get(), n);
        return;
    }
    // The task owns the ask and deletes it through this notify. It also holds a reference to the
    // stream, which keeps the queue alive while the worker waits.
    g_task_set_task_data(task.get(), new ReadAsk{buffer, count}, [](gpointer p) { delete static_cast<ReadAsk*>(p); });
    g_task_run_in_thread(task.get(), read_in_thread);
}

gssize read_finish(GInputStream*, GAsyncResult* result, GError** error) {
    return g_task_propagate_int(G_TASK(result), error);
}

void arriving_stream_finalize(GObject* object) {
    delete reinterpret_cast<ArrivingStream*>(object)->body;
    G_OBJECT_CLASS(arriving_stream_parent_class)->finalize(object);
}

void arriving_stream_class_init(ArrivingStreamClass* klass) {
    G_OBJECT_CLASS(klass)->finalize = arriving_stream_finalize;
    GInputStreamClass* in = G_INPUT_STREAM_CLASS(klass);
    in->read_fn = read_fn;
    in->close_fn = close_fn;
    in->read_async = read_async;
    in->read_finish = read_finish;
}

// Null until arriving_stream_new sets it; body_of dereferences it unchecked, so no read may come
// earlier.
void arriving_stream_init(ArrivingStream* self) { self->body = nullptr; }

}  // namespace

GInputStream* arriving_stream_new(std::shared_ptr<quill::PieceQueue> body) {
    auto* self = static_cast<ArrivingStream*>(g_object_new(arriving_stream_get_type(), nullptr));
    self->body = new std::shared_ptr<quill::PieceQueue>(std::move(body));
    return G_INPUT_STREAM(self);
}

}  // namespace shell::gtk
