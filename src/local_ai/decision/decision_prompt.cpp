/*
 * Builds the token sequences for scoring a record: one shared state, then a separate sequence for
 * each question with its options. Markers are tokenized as special tokens, while the record's text
 * is escaped and tokenized as plain text, so it cannot form a marker. The positions noted along
 * the way tell the scorer where options and questions end. The last two functions work out how
 * large a context the longest question needs and whether the model and the memory allow it.
 */
#include "local_ai/decision/decision_prompt.hpp"

#include <algorithm>
#include <limits>

#include "llama.h"
#include "local_ai/text_engine.hpp"

namespace quill::local_ai::decision {
namespace {

// The markers in the order the prompt uses them.
constexpr const char* k_opens_state = "<|fim_prefix|>";
constexpr const char* k_opens_question = "<|fim_middle|>";
constexpr const char* k_opens_option = "<|box_start|>";
constexpr const char* k_closes_option = "<|box_end|>";
constexpr const char* k_closes_question = "<|fim_suffix|>";

constexpr std::string_view k_broken_bar = "\xc2\xa6";  // U+00A6

bool is_name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The tokenizer counts in 32-bit signed numbers, and the token buffer is
// sized from the text: half the range keeps both within it.
constexpr std::size_t k_max_tokenizer_bytes = static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max() / 2);

std::string too_long_text(std::size_t bytes) {
    return "the text is " + std::to_string(bytes) + " bytes, more than the tokenizer takes (" +
           std::to_string(k_max_tokenizer_bytes) + ")";
}

// Adds no tokens of its own at the start or end. parse_special decides whether text such as
// "<|box_end|>" may become a single special token: true for the markers, false for user text.
Result<std::vector<llama_token>> tokenize(const llama_vocab* vocab, std::string_view text, bool parse_special) {
    if (text.empty()) return std::vector<llama_token>{};
    if (text.size() > k_max_tokenizer_bytes) return fail(too_long_text(text.size()));
    std::vector<llama_token> tokens(text.size() + 8);
    const auto run = [&] {
        return llama_tokenize(vocab, text.data(), static_cast<std::int32_t>(text.size()), tokens.data(),
                              static_cast<std::int32_t>(tokens.size()), /*add_special=*/false, parse_special);
    };
    std::int32_t n = run();
    // A negative result is the needed count with its sign flipped, so -20 means room for 20 tokens
    // and one more run. The smallest 32-bit value signals overflow instead and cannot be negated.
    if (n < 0 && n != std::numeric_limits<std::int32_t>::min()) {
        tokens.resize(static_cast<std::size_t>(-n));
        n = run();
    }
    if (n < 0) return fail(too_long_text(text.size()));
    tokens.resize(static_cast<std::size_t>(n));
    return tokens;
}

void append(std::vector<llama_token>& out, const std::vector<llama_token>& more) {
    out.insert(out.end(), more.begin(), more.end());
}

}  // namespace

// Replaces the bars of anything shaped like a marker, so "<|box_end|>" becomes "<¦box_end¦>". Only
// names of ASCII letters, digits and underscores count; other text stays the same. The result can
// be longer than the input, since each replaced bar grows from one byte to two.
std::string escape_special_markers(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (;;) {
        const std::size_t open = text.find("<|");
        if (open == std::string_view::npos) break;
        out.append(text.substr(0, open));
        const std::string_view rest = text.substr(open + 2);
        const std::size_t close = rest.find("|>");
        const std::string_view name = close == std::string_view::npos ? std::string_view() : rest.substr(0, close);
        if (!name.empty() && std::all_of(name.begin(), name.end(), is_name_char)) {
            out += '<';
            out += k_broken_bar;
            out += name;
            out += k_broken_bar;
            out += '>';
            text = rest.substr(close + 2);
        } else {
            out += "<|";
            // Goes on right after the "<|" and not after the close, so that in "<|<|box_end|>" the
            // inner marker is still found.
            text = rest;
        }
    }
    out.append(text);
    return out;
}

Result<std::vector<std::int32_t>> tokenize_user_text(const llama_vocab* vocab, std::string_view text) {
    if (text.empty()) return std::vector<std::int32_t>{};
    // Looked at before the copy that escaping makes, and again after it.
    if (text.size() > k_max_tokenizer_bytes) return fail(too_long_text(text.size()));
    return tokenize(vocab, escape_special_markers(text), /*parse_special=*/false);
}

Result<DecisionPrompt> build_decision_prompt(const llama_model* model, const TirnRecord& record) {
    const llama_vocab* vocab = llama_model_get_vocab(model);
    llama_token marker[5];
    const char* const names[5] = {k_opens_state, k_opens_question, k_opens_option, k_closes_option, k_closes_question};
    for (int i = 0; i < 5; ++i) {
        const auto tokens = tokenize(vocab, names[i], /*parse_special=*/true);
        // Each marker must be exactly one token. A vocabulary without it would split the name into
        // several pieces, and the model would see ordinary text.
        if (!tokens || tokens->size() != 1)
            return fail(std::string("this model has no ") + names[i] + " token; it is not a Tirn model");
        marker[i] = (*tokens)[0];
    }
    const auto [opens_state, opens_question, opens_option, closes_option, closes_question] = marker;

    DecisionPrompt prompt;
    prompt.state_tokens.push_back(opens_state);
    auto state = tokenize_user_text(vocab, record.state);
    if (!state) return fail("the state is too long: " + state.error() + "; shorten it or split it across requests");
    append(prompt.state_tokens, *state);
    // The count includes the opening marker, so the text itself may use one token less than the
    // limit.
    if (prompt.state_tokens.size() > k_max_state_tokens)
        return fail("the state is " + std::to_string(prompt.state_tokens.size()) + " tokens, over the " +
                    std::to_string(k_max_state_tokens) + "-token limit: shorten it or split it across requests");

    for (const auto& question : record.questions) {
        if (question.options.empty()) return fail("a question needs at least one option");
        QuestionTokens q;
        const auto question_text = [&](std::string_view text) -> Result<std::vector<std::int32_t>> {
            auto tokens = tokenize_user_text(vocab, text);
            if (!tokens) return fail("a question is too long: " + tokens.error());
            return tokens;
        };
        q.tokens.push_back(opens_question);
        auto instr = question_text(question.instr);
        if (!instr) return fail(std::move(instr.error()));
        append(q.tokens, *instr);
        for (const auto& option : question.options) {
            q.tokens.push_back(opens_option);
            auto option_tokens = question_text(option);
            if (!option_tokens) return fail(std::move(option_tokens.error()));
            append(q.tokens, *option_tokens);
            // Taken before the push, so it is the index of the closing marker within this
            // question, not counting the state. With 3 instruction tokens and options of 2 and 1
            // tokens, the positions are 7 and 10, and last_position is 11.
            q.option_positions.push_back(q.tokens.size());
            q.tokens.push_back(closes_option);
        }
        q.tokens.push_back(closes_question);
        // Each question is measured with the state but without the other questions, the same way
        // decision_tokens_needed counts.
        if (q.tokens.size() + prompt.state_tokens.size() > k_max_prompt_tokens)
            return fail("a question is too long: " + std::to_string(q.tokens.size()) + " tokens with a " +
                        std::to_string(prompt.state_tokens.size()) + "-token state");
        q.last_position = q.tokens.size() - 1;
        prompt.questions.push_back(std::move(q));
    }
    return prompt;
}

// The state plus the longest question: a state of 100 tokens with questions of 40 and 60 needs
// 160, not 200. Without questions it is the state alone.
std::uint64_t decision_tokens_needed(const DecisionPrompt& prompt) {
    std::uint64_t longest = 0;
    for (const auto& q : prompt.questions) longest = std::max<std::uint64_t>(longest, q.tokens.size());
    return prompt.state_tokens.size() + longest;
}

// Returns the context size, at least 512, or an error if the model or the memory cannot hold it. A
// need of 300 gives 512; a need of 3000 fails on a model trained for 2048.
Result<std::uint32_t> size_decision_context(std::uint64_t needed, std::uint32_t n_ctx_train,
                                            std::uint64_t kv_bytes_per_token, std::optional<std::uint64_t> kv_budget) {
    // The need is capped before the cast, so a huge 64-bit count cannot wrap to a small one.
    const std::uint32_t n = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(std::max<std::uint64_t>(needed, 512), std::numeric_limits<std::uint32_t>::max()));
    if (n_ctx_train < n)
        return fail("this request needs " + std::to_string(n) + " tokens; the model holds " + std::to_string(n_ctx_train));
    // The floor of 512 matches the smallest size above, so a tight memory budget alone does not
    // refuse a short request.
    const std::uint32_t fit = std::max<std::uint32_t>(512, tokens_that_fit(kv_bytes_per_token, kv_budget));
    if (fit < n)
        return fail("this request (" + std::to_string(needed) + " tokens) is too long for this device's memory (about " +
                    std::to_string(fit) + " tokens fit)");
    return n;
}

}  // namespace quill::local_ai::decision
