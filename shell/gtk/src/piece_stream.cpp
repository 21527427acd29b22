/*
 * Serves the bytes of a GBytes as a GInputStream, straight from memory. Synchronous and
 * asynchronous reads both end in take(), which copies from the current offset and moves it
 * forward, and a skip moves the same offset without copying. A read that returns 0 marks the end
 * of the body. The stream holds its own reference on the bytes from piece_stream_new until
 * finalize.
 */
#include "piece_stream.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "gobj.hpp"

namespace shell::gtk {
namespace {

struct PieceStream {
    GInputStream parent;
    GBytes* bytes;
    // Never passes the size of the bytes, so the unsigned subtraction size - offset cannot wrap.
    gsize offset;
};

struct PieceStreamClass {
    GInputStreamClass parent_class;
};

GType piece_stream_get_type();
G_DEFINE_TYPE(PieceStream, piece_stream, G_TYPE_INPUT_STREAM)

gssize take(PieceStream* self, void* buffer, gsize count) {
    gsize size = 0;
    const auto* data = static_cast<const std::uint8_t*>(g_bytes_get_data(self->bytes, &size));
    // A body of 10,000 bytes read in 8,192-byte requests comes out as 4,000, 4,000, 2,000 and then
    // 0.
    const gsize n = std::min({count, static_cast<gsize>(k_max_piece), size - self->offset});
    // An empty GBytes may give a null data pointer, which memcpy must not get even for zero bytes.
    if (n > 0) std::memcpy(buffer, data + self->offset, n);
    self->offset += n;
    return static_cast<gssize>(n);
}

gssize read_fn(GInputStream* stream, void* buffer, gsize count, GCancellable* cancellable, GError** error) {
    if (g_cancellable_set_error_if_cancelled(cancellable, error)) return -1;
    return take(reinterpret_cast<PieceStream*>(stream), buffer, count);
}

gssize skip_fn(GInputStream* stream, gsize count, GCancellable* cancellable, GError** error) {
    if (g_cancellable_set_error_if_cancelled(cancellable, error)) return -1;
    auto* self = reinterpret_cast<PieceStream*>(stream);
    // Not held to k_max_piece, since a skip hands no bytes on.
    const gsize n = std::min(count, g_bytes_get_size(self->bytes) - self->offset);
    self->offset += n;
    return static_cast<gssize>(n);
}

gboolean close_fn(GInputStream*, GCancellable*, GError**) { return TRUE; }

// The bytes are in memory: the read is done here, and GTask hands the
// result to the caller in the loop's next turn.
void read_async(GInputStream* stream, void* buffer, gsize count, int priority, GCancellable* cancellable,
                GAsyncReadyCallback callback, gpointer data) {
    // The task keeps its own reference until the result is handed over.
    const auto task = adopt(g_task_new(stream, cancellable, callback, data));
    g_task_set_priority(task.get(), priority);
    GError* error = nullptr;
    const gssize n = read_fn(stream, buffer, count, cancellable, &error);
    // The task takes over the error, so it is not freed here.
    if (n < 0)
        g_task_return_error(task.get(), error);
    else
        g_task_return_int(task.get(), n);
}

gssize read_finish(GInputStream*, GAsyncResult* result, GError** error) {
    return g_task_propagate_int(G_TASK(result), error);
}

void piece_stream_finalize(GObject* object) {
    g_bytes_unref(reinterpret_cast<PieceStream*>(object)->bytes);
    // The parent's finalize comes last because the instance's memory goes with it.
    G_OBJECT_CLASS(piece_stream_parent_class)->finalize(object);
}

void piece_stream_class_init(PieceStreamClass* klass) {
    G_OBJECT_CLASS(klass)->finalize = piece_stream_finalize;
    GInputStreamClass* in = G_INPUT_STREAM_CLASS(klass);
    in->read_fn = read_fn;
    in->skip = skip_fn;
    in->close_fn = close_fn;
    in->read_async = read_async;
    in->read_finish = read_finish;
}

void piece_stream_init(PieceStream* self) {
    self->bytes = nullptr;
    self->offset = 0;
}

}  // namespace

GInputStream* piece_stream_new(GBytes* bytes) {
    auto* self = static_cast<PieceStream*>(g_object_new(piece_stream_get_type(), nullptr));
    self->bytes = g_bytes_ref(bytes);
    return G_INPUT_STREAM(self);
}

}  // namespace shell::gtk
