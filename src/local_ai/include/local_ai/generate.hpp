// One generation on the text engine: the request, its events, and
// generate_text, which loads the model, renders the prompt, sizes a fresh
// context, builds the token picker (a grammar from `jsonSchema`; greedy
// decoding without one picks straight from the logits), decodes
// the prompt in 512-token batches and streams the answer until a stop.
//
// generate_text runs on the caller's thread with the engine lock held; the
// cancel flag may be set from any thread and is seen before the model is
// loaded, before each prompt batch and before each answer token.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/result.hpp"
#include "core/strict_json.hpp"
#include "local_ai/chat_template.hpp"
#include "local_ai/text_engine.hpp"

namespace quill::local_ai {

// The page's request; also the JSON array of these ten values in this order.
struct GenerateRequest {
    std::string model_file;
    std::optional<std::vector<ChatMessage>> messages;
    std::string prompt;
    std::optional<std::uint32_t> max_tokens;
    std::optional<float> temperature;
    std::optional<float> top_p;
    std::optional<std::uint32_t> seed;
    std::vector<std::string> stop;
    std::optional<json::Json> json_schema;
    std::optional<std::uint32_t> n_ctx;

    static constexpr std::string_view json_name = "GenerateRequest";
    static constexpr bool json_array_form = true;
    static constexpr auto json_fields = std::make_tuple(
        json::field("modelFile", &GenerateRequest::model_file), json::field("messages", &GenerateRequest::messages),
        json::field_or_default("prompt", &GenerateRequest::prompt),
        json::field("maxTokens", &GenerateRequest::max_tokens),
        json::field("temperature", &GenerateRequest::temperature), json::field("topP", &GenerateRequest::top_p),
        json::field("seed", &GenerateRequest::seed), json::field_or_default("stop", &GenerateRequest::stop),
        json::field("jsonSchema", &GenerateRequest::json_schema), json::field("nCtx", &GenerateRequest::n_ctx));
};

// One event of a generation. Every generation that starts ends with exactly
// one Done or one Error.
struct GenEvent {
    struct Token {
        std::string text;  // whole UTF-8 characters
    };
    struct Progress {
        std::string stage;  // "prompt", "queued" or "loading"
        std::uint32_t done = 0, total = 0;
    };
    struct Done {
        std::string finish;  // "stop", "length" or "cancel"
        std::uint32_t prompt_tokens = 0, completion_tokens = 0;
    };
    struct Error {
        std::string message;
    };
    std::variant<Token, Progress, Done, Error> value;

    // {"type": "token"|"progress"|"done"|"error", ...members in order}
    json::Json to_json() const;
};

using GenEventSink = std::function<void(const GenEvent&)>;

// The context length for a prompt of `prompt_tokens` (step by step: the
// request's length or 8192, raised to the prompt plus the answer limit (8 to
// 2048) plus 8; no more than the training context (at least 512) or what
// fits in memory; at least 512). Fails when the prompt does not fit with 16
// tokens to spare, with the memory text when memory was the binding limit,
// else the model-context text.
Result<std::uint32_t> context_length(std::uint32_t prompt_tokens, std::optional<std::uint32_t> requested,
                                     std::uint32_t max_tokens, std::uint32_t n_ctx_train, std::uint32_t fit);

// Times of one run, for the benchmark.
struct GenerateTimings {
    std::chrono::steady_clock::time_point prompt_start, prompt_end, answer_end;
    std::uint32_t prompt_tokens = 0, answer_tokens = 0;
};

// Runs the request on `engine` (locked by the caller) for the model `name`
// at `path`. Events go to `sink` as they happen. Success: the Done event has
// been sent. Failure: the error text; no Done has been sent. An engine the
// residency registry counts (one with a residency_unloader) sizes its
// context within the memory budget and carries the context's real cache in
// the registry while it runs; the pool child's engine does neither.
Status generate_text(TextEngine& engine, std::string_view name, const std::filesystem::path& path,
                     const GenerateRequest& request, const std::atomic<bool>& cancel, const GenEventSink& sink,
                     GenerateTimings* timings = nullptr);

// Threads of the generation context: 0 (the default) keeps llama.cpp's
// default of 4. For the benchmark.
void set_generation_threads(int threads);

}  // namespace quill::local_ai
