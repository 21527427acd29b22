// A listener of user nobody (uid 65534) on 127.0.0.1:<port>: the test
// support's Python listener started through setpriv, its report read from
// its standard output. Needs root.
#pragma once

#include <cstdint>
#include <string>

#include "pool_process.hpp"

namespace quill::testing {

class OtherUserListener {
public:
    explicit OtherUserListener(std::uint16_t port)
        : process_(Program{"/usr/bin/setpriv"},
                   {"--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/python3", QUILL_OTHER_USER_LISTENER,
                    std::to_string(port)}) {
        listening_ = wait_for("listening");
    }
    bool listening() const { return listening_; }

    // True once a line holding `needle` arrived; everything it said stays
    // in report().
    bool wait_for(const std::string& needle, std::chrono::milliseconds limit = k_patience) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (report_.find(needle) == std::string::npos) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            auto line = process_.read_line(left);
            if (!line) return false;
            report_ += *line + "\n";
        }
        return true;
    }
    const std::string& report() const { return report_; }

private:
    PoolProcess process_;
    std::string report_;
    bool listening_ = false;
};

}  // namespace quill::testing
