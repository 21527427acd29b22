// What the page asks of the decision model, and the prompt it becomes: the
// state opened by <|fim_prefix|>, then per question <|fim_middle|>, the
// instruction, each option as <|box_start|> option <|box_end|>, and
// <|fim_suffix|>. The hidden states at each <|box_end|> (the option keys)
// and at <|fim_suffix|> (the question's query) are what the head scores.
//
// Page text never forms special tokens: it is tokenized without special
// parsing, after any "<|name|>" marker in it had its bars replaced by U+00A6.
//
// Pure functions over a loaded model's vocabulary; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "core/strict_json.hpp"

struct llama_model;
struct llama_vocab;

namespace quill::local_ai::decision {

struct TirnQuestion {
    std::string instr;
    std::vector<std::string> options;  // at least one
    static constexpr std::string_view json_name = "TirnQuestion";
    static constexpr auto json_fields =
        std::make_tuple(json::field("instr", &TirnQuestion::instr), json::field("options", &TirnQuestion::options));
};

struct TirnRecord {
    std::string state;  // shared by every question; may be empty
    std::vector<TirnQuestion> questions;
    static constexpr std::string_view json_name = "TirnRecord";
    static constexpr auto json_fields =
        std::make_tuple(json::field("state", &TirnRecord::state), json::field("questions", &TirnRecord::questions));
};

struct DecideRequest {
    std::string model_file;  // the language model's file name in `local-models`
    std::string head_file;   // the head's file name beside it
    TirnRecord record;
    static constexpr std::string_view json_name = "DecideRequest";
    static constexpr auto json_fields = std::make_tuple(json::field("modelFile", &DecideRequest::model_file),
                                                        json::field("headFile", &DecideRequest::head_file),
                                                        json::field("record", &DecideRequest::record));
};

struct QuestionTokens {
    std::vector<std::int32_t> tokens;
    std::vector<std::size_t> option_positions;  // index in `tokens` of each option's <|box_end|>
    std::size_t last_position = 0;              // the closing <|fim_suffix|>
};

struct DecisionPrompt {
    std::vector<std::int32_t> state_tokens;  // <|fim_prefix|> first
    std::vector<QuestionTokens> questions;
};

inline constexpr std::size_t k_max_state_tokens = 65'536;
inline constexpr std::size_t k_max_prompt_tokens = 73'728;

// The text with each "<|name|>" (name: one or more ASCII letters, digits or
// '_') written "<¦name¦>"; every other "<|" stays as it is.
std::string escape_special_markers(std::string_view text);

// The page's text as tokens: escaped, then tokenized without special
// parsing and without BOS or EOS. An empty text gives no tokens. A text the
// tokenizer cannot take (over 1,073,741,823 bytes, before or after escaping)
// is "the text is N bytes, more than the tokenizer takes (1073741823)",
// never an empty list; its bytes are not read then.
Result<std::vector<std::int32_t>> tokenize_user_text(const llama_vocab* vocab, std::string_view text);

// Errors: "this model has no <marker> token; it is not a Tirn model", "the
// state is N tokens, over the 65536-token limit: shorten it or split it
// across requests", "the state is too long: <the tokenizer's refusal>;
// shorten it or split it across requests", "a question needs at least one
// option", "a question is too long: N tokens with a M-token state", "a
// question is too long: <the tokenizer's refusal>".
Result<DecisionPrompt> build_decision_prompt(const llama_model* model, const TirnRecord& record);

// The state's tokens plus the longest question's.
std::uint64_t decision_tokens_needed(const DecisionPrompt& prompt);

// The scoring context: `needed`, at least 512, at most 4,294,967,295.
// Errors: "this request needs N tokens; the model holds T", "this request
// (N tokens) is too long for this device's memory (about F tokens fit)".
Result<std::uint32_t> size_decision_context(std::uint64_t needed, std::uint32_t n_ctx_train,
                                            std::uint64_t kv_bytes_per_token, std::optional<std::uint64_t> kv_budget);

}  // namespace quill::local_ai::decision
