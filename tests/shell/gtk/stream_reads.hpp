// Reads a GIO input stream to its end the way WebKit reads a scheme reply:
// asynchronous reads of 8 KiB, one after another, on the calling thread's
// main loop. For the tests of the reply streams.
#pragma once

#include <gio/gio.h>

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace shell::gtk::testing {

struct AsyncRead {
    std::vector<std::uint8_t> out;
    std::vector<gssize> reads;  // each read's length
    std::string error;          // the failed read's message
};

// Runs a loop of its own until the stream ends or fails; `on_loop` runs
// first, with that loop's context (to attach sources to it).
inline AsyncRead read_to_end(GInputStream* stream, const std::function<void(GMainContext*)>& on_loop = {}) {
    struct Reading {
        GMainLoop* loop;
        AsyncRead read;
        std::array<std::uint8_t, 8192> buffer{};  // WebKit's read size
        static void next(GInputStream* stream, Reading* r) {
            g_input_stream_read_async(stream, r->buffer.data(), r->buffer.size(), G_PRIORITY_DEFAULT, nullptr,
                                      &Reading::done, r);
        }
        static void done(GObject* source, GAsyncResult* result, gpointer p) {
            auto* r = static_cast<Reading*>(p);
            GError* error = nullptr;
            const gssize n = g_input_stream_read_finish(G_INPUT_STREAM(source), result, &error);
            if (n < 0) {
                r->read.error = error->message;
                g_clear_error(&error);
            }
            if (n <= 0) {
                g_main_loop_quit(r->loop);
                return;
            }
            r->read.reads.push_back(n);
            r->read.out.insert(r->read.out.end(), r->buffer.begin(), r->buffer.begin() + n);
            next(G_INPUT_STREAM(source), r);
        }
    };
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    Reading r{g_main_loop_new(context, FALSE), {}};
    if (on_loop) on_loop(context);
    Reading::next(stream, &r);
    g_main_loop_run(r.loop);
    g_main_loop_unref(r.loop);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
    return std::move(r.read);
}

}  // namespace shell::gtk::testing
