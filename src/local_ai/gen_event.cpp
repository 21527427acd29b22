// A generation event's JSON, apart from the engine: the pool's wire
// protocol writes events without running one.
#include "local_ai/generate.hpp"

namespace quill::local_ai {

// The "type" key tells a reader which event it holds, and the other keys depend on it: a Progress
// of stage "prompt", 512 of 700, becomes type "progress", stage "prompt", done 512, total 700.
json::Json GenEvent::to_json() const {
    json::Json j = json::Json::object();
    std::visit(
        [&](const auto& e) {
            using E = std::decay_t<decltype(e)>;
            // Chosen at compile time, because the event types have different fields.
            if constexpr (std::is_same_v<E, Token>) {
                j["type"] = "token";
                j["text"] = e.text;
            } else if constexpr (std::is_same_v<E, Progress>) {
                j["type"] = "progress";
                j["stage"] = e.stage;
                j["done"] = e.done;
                j["total"] = e.total;
            } else if constexpr (std::is_same_v<E, Done>) {
                j["type"] = "done";
                j["finish"] = e.finish;
                j["promptTokens"] = e.prompt_tokens;
                j["completionTokens"] = e.completion_tokens;
            } else {
                // Takes whatever type is left, so a new one needs its own branch above.
                j["type"] = "error";
                j["message"] = e.message;
            }
        },
        value);
    return j;
}

}  // namespace quill::local_ai
