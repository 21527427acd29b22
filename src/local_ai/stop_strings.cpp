/*
 * Watches streamed text for stop strings that may be split across chunks. StopScanner::push adds
 * the chunk to the pending text, emits what precedes the earliest stop, or else emits all but a
 * tail that could still grow into one. Once the stream ends, take_pending hands out that tail.
 */
#include "local_ai/stop_strings.hpp"

#include <algorithm>
#include <utility>

#include "core/utf8.hpp"

namespace quill::local_ai {

std::optional<std::size_t> find_stop(std::string_view text, const std::vector<std::string>& stops) {
    std::optional<std::size_t> best;
    for (const auto& stop : stops) {
        if (stop.empty()) continue;
        const std::size_t at = text.find(stop);
        if (at != std::string_view::npos && (!best || at < *best)) best = at;
    }
    return best;
}

std::size_t hold_back(std::string_view text, const std::vector<std::string>& stops) {
    // Going left to right finds the longest possible tail first. For "a <e" and the stop "<end>",
    // the match at 2 holds back 2 bytes.
    for (std::size_t at = 0; at < text.size(); ++at) {
        if (is_utf8_continuation(text[at])) continue;  // not a character start
        const std::string_view tail = text.substr(at);
        for (const auto& stop : stops)
            if (!stop.empty() && std::string_view(stop).starts_with(tail)) return tail.size();
    }
    return 0;
}

StopScanner::StopScanner(std::vector<std::string> stops) {
    for (auto& s : stops)
        if (!s.empty()) stops_.push_back(std::move(s));
}

StopScanner::Step StopScanner::push(std::string_view text) {
    pending_ += text;
    Step step;
    if (auto at = find_stop(pending_, stops_)) {
        step.emit = pending_.substr(0, *at);
        step.stopped = true;
        // The stop string and whatever follows it are dropped, not emitted.
        pending_.clear();
        return step;
    }
    const std::size_t held = hold_back(pending_, stops_);
    if (pending_.size() > held) {
        step.emit = pending_.substr(0, pending_.size() - held);
        pending_.erase(0, pending_.size() - held);
    }
    return step;
}

std::string StopScanner::take_pending() { return std::exchange(pending_, {}); }

}  // namespace quill::local_ai
