/*
 * Puts tasks on the GLib main loop as one-shot idle sources, each owning a heap copy of its
 * function that is deleted with the source.
 */
#include "main_thread.hpp"

#include <glib.h>

#include "core/panic.hpp"

namespace shell::gtk {

void MainThread::queue(std::function<void()> task) {
    auto* heap = new std::function<void()>(std::move(task));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            try {
                (*static_cast<std::function<void()>*>(data))();
            } catch (...) {
                // An exception must not unwind through GLib's C frames.
                quill::report_current_exception();
            }
            return G_SOURCE_REMOVE;
        },
        heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

void MainThread::post(std::function<void()> task) const {
    if (is_current()) {
        task();
        return;
    }
    queue(std::move(task));
}

}  // namespace shell::gtk
