// Stop texts over a stream of answer text: the text that may still begin a
// stop text is held back until the next piece shows whether it does.
//
// Thread-safe: a StopScanner belongs to one generation.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quill::local_ai {

// Where the stop text that starts earliest in `text` starts (on equal
// positions the one listed first wins); none when no stop text occurs.
std::optional<std::size_t> find_stop(std::string_view text, const std::vector<std::string>& stops);

// Bytes at the end of `text` to hold back: from the first character position
// whose tail is a prefix of some stop text. 0 when none is.
std::size_t hold_back(std::string_view text, const std::vector<std::string>& stops);

class StopScanner {
public:
    // Empty stop texts are ignored.
    explicit StopScanner(std::vector<std::string> stops);

    struct Step {
        std::string emit;      // text safe to send now (may be empty)
        bool stopped = false;  // a stop text was found; nothing after it is kept
    };
    // Adds the next piece of whole characters.
    Step push(std::string_view text);
    // The text held back so far (sent at the end of a generation that did
    // not end on a stop text).
    std::string take_pending();

private:
    std::vector<std::string> stops_;
    std::string pending_;
};

}  // namespace quill::local_ai
