/*
 * Starts named threads whose bodies may throw: an exception is reported on the thread and does not
 * end the process. One function returns a running std::thread, the other runs the body on a
 * pthread with a chosen stack size and waits for it.
 */
#include "core/threads.hpp"

#include <pthread.h>

#include <cstring>
#include <memory>

#include "core/io_result.hpp"
#include "core/panic.hpp"

namespace quill {

void set_current_thread_name(const std::string& name) {
    // Linux takes at most 16 bytes including the final NUL and refuses longer names, hence the
    // cut.
    std::string cut = name.substr(0, 15);
    pthread_setname_np(pthread_self(), cut.c_str());
}

std::thread spawn_named(std::string name, std::function<void()> body) {
    return std::thread([name = std::move(name), body = std::move(body)] {
        set_current_thread_name(name);
        try {
            body();
        } catch (...) {
            report_current_exception();
        }
    });
}

namespace {
struct StackThreadArgs {
    std::string name;
    std::function<void()> body;
    bool panicked = false;
};

void* stack_thread_main(void* p) {
    auto* args = static_cast<StackThreadArgs*>(p);
    set_current_thread_name(args->name);
    try {
        args->body();
    } catch (...) {
        args->panicked = true;
        report_current_exception();
    }
    return nullptr;
}
}  // namespace

Result<StackThreadOutcome> run_with_stack(std::size_t stack_bytes, const std::string& name,
                                          std::function<void()> body) {
    auto mib = std::to_string(stack_bytes / (1024 * 1024));
    // The new thread gets a bare pointer, and this function keeps ownership until the join below.
    auto args = std::make_unique<StackThreadArgs>(StackThreadArgs{name, std::move(body)});
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    int rc = pthread_attr_setstacksize(&attr, stack_bytes);
    pthread_t thread{};
    if (rc == 0) rc = pthread_create(&thread, &attr, stack_thread_main, args.get());
    pthread_attr_destroy(&attr);
    if (rc != 0)
        return fail("unable to create thread with " + mib + "MiB stack: " + errno_text(rc));
    // After the join nothing else uses `args`, so reading `panicked` needs no lock.
    pthread_join(thread, nullptr);
    return StackThreadOutcome{args->panicked};
}

}  // namespace quill
