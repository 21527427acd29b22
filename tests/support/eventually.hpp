// Polls a condition another thread makes true: every 25 ms, `tries` times
// (15 s by default), so a test that waits on the real shell or a server
// fails instead of hanging when the condition never comes.
#pragma once

#include <chrono>
#include <thread>

namespace quill::testing {

template <class F>
bool eventually(F done, int tries = 600) {
    for (int i = 0; i < tries; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
}

}  // namespace quill::testing
