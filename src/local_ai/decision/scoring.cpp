/*
 * Carries a decision from its record to probabilities. run_decision loads the head and the model,
 * sizes the context and hands over to score_decision, which owns one llama.cpp context with a
 * single sequence for the whole call. The state's tokens go in first at position 0, and each
 * question's tokens follow at the position where the state ends. collect_hidden_states does every
 * decode and returns copied rows, which project_hidden_state maps into the head's space for the
 * dot products. Between questions the sequence must be cleared and the state put back, or a
 * question would see the tokens of the one before.
 */
#include "local_ai/decision/scoring.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <map>

#include "core/decimal_text.hpp"
#include "core/saturating.hpp"
#include "llama.h"
#include "local_ai/llama_support.hpp"
#include "models/residency.hpp"
#include "local_ai/text_engine.hpp"
#include "local_ai/text_engine_service.hpp"

namespace quill::local_ai::decision {
namespace {

// Serves as loop step, batch capacity and the context's n_batch and n_ubatch. These must agree, or
// a full chunk would not fit in the batch or the context.
constexpr std::int32_t k_batch = 512;

// Atomic because it can be set while another thread scores; a scoring call reads it once, before
// it creates its context.
std::atomic<int> g_threads{0};

std::string decode_error_text(std::int32_t code) {
    if (code == 1) return "Decode Error 1: NoKvCacheSlot";
    if (code == -1) return "Decode Error -1: n_tokens == 0";
    return "Decode Error " + std::to_string(code) + ": unknown";
}

// Negative zero is the start that leaves each first term unchanged: -0 + -0 stays -0, while 0 + -0
// would give 0.
float dot(const float* a, const float* b, std::size_t n) {
    float sum = -0.0f;
    for (std::size_t i = 0; i < n; ++i) sum += a[i] * b[i];
    return sum;
}

// Decodes `tokens` at positions start.. in batches of 512, asking for
// outputs only at the `wanted` indices; one hidden state per wanted index.
Result<std::vector<std::vector<float>>> collect_hidden_states(llama_context* ctx, const std::vector<llama_token>& tokens,
                                                              std::size_t start, const std::vector<std::size_t>& wanted,
                                                              std::size_t width) {
    llama_support::Batch batch(k_batch);
    // Keyed by token index, so wanted may be unsorted or name an index twice and the result still
    // follows its order.
    std::map<std::size_t, std::vector<float>> rows;
    for (std::size_t chunk = 0; chunk < tokens.size(); chunk += k_batch) {
        batch.clear();
        std::vector<std::pair<std::size_t, std::int32_t>> outputs;  // token index, batch slot
        // 1100 tokens make three chunks: 0 to 511, 512 to 1023 and 1024 to 1099.
        const std::size_t end = std::min(tokens.size(), chunk + k_batch);
        for (std::size_t i = chunk; i < end; ++i) {
            const bool out = std::find(wanted.begin(), wanted.end(), i) != wanted.end();
            if (!batch.add(tokens[i], static_cast<llama_pos>(start + i), out)) return fail("batch: batch is full");
            // The embeddings call below takes the slot within this batch, not the token index:
            // token 600 sits in slot 88 of the second chunk.
            if (out) outputs.emplace_back(i, batch.size() - 1);
        }
        llama_support::ErrorCapture capture;
        if (const std::int32_t rc = llama_decode(ctx, batch.get()); rc != 0)
            return fail("decode failed: " + decode_error_text(rc));
        // Rows are copied out here because the context's output buffer is reused by the next
        // decode.
        for (const auto& [index, slot] : outputs) {
            const float* row = llama_get_embeddings_ith(ctx, slot);
            if (!row) return fail("hidden state: " + capture.text("Logits were not enabled for the given token"));
            if (width == 0) return fail("empty hidden state");
            rows[index].assign(row, row + width);
        }
    }
    std::vector<std::vector<float>> out;
    out.reserve(wanted.size());
    for (std::size_t index : wanted) {
        auto it = rows.find(index);
        // Reached when a wanted index lies beyond the tokens, since no chunk then produced a row
        // for it.
        if (it == rows.end()) return fail("missing hidden state");
        out.push_back(it->second);
    }
    return out;
}

struct ContextFree {
    void operator()(llama_context* c) const { llama_free(c); }
};

}  // namespace

void set_decision_threads(int threads) { g_threads.store(threads); }

json::Json encode_decide_result(const DecideResult& result) {
    json::Json probs = json::Json::array();
    for (const auto& question : result.probs) {
        json::Json row = json::Json::array();
        // Written as the 32-bit value's shortest decimal, not the wider
        // double's digits.
        for (float p : question) row.push_back(parse_decimal(shortest_float_text(p)).value_or(0.0));
        probs.push_back(std::move(row));
    }
    json::Json out = json::Json::object();
    out["probs"] = std::move(probs);
    out["stateTokens"] = result.state_tokens;
    return out;
}

// The bias decides how many rows come out, so weight must hold at least bias.size() * row_width
// values. With a row width of 3, row 1 starts at weight[3].
std::vector<float> project_hidden_state(const std::vector<float>& weight, const std::vector<float>& bias,
                                        std::uint64_t row_width, const std::vector<float>& hidden) {
    std::vector<float> out(bias.size());
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(row_width, hidden.size()));
    for (std::size_t i = 0; i < bias.size(); ++i) out[i] = dot(weight.data() + i * row_width, hidden.data(), n) + bias[i];
    return out;
}

Result<std::vector<std::vector<float>>> score_decision(llama_model* model, const PointerHead& head,
                                                       const DecisionPrompt& prompt, std::uint32_t n_ctx,
                                                       StateReuse reuse) {
    const std::int32_t n_embd = llama_model_n_embd(model);
    const std::int32_t n_out = llama_model_n_embd_out(model);
    // Both widths are compared: hidden_size sets the stride through the head's weights, and n_out
    // is the number of floats copied per hidden state.
    if (static_cast<std::uint64_t>(n_embd) != head.hidden_size || n_out != n_embd)
        return fail("the head is for hidden size " + std::to_string(head.hidden_size) + ", the model gives " +
                    std::to_string(n_out) + " (of " + std::to_string(n_embd) + ")");

    llama_support::ErrorCapture capture;
    llama_context_params cp = llama_context_default_params();
    cp.n_ctx = n_ctx;
    cp.n_batch = k_batch;
    cp.n_ubatch = k_batch;
    cp.n_seq_max = 1;
    // Without pooling each requested token keeps its own hidden state, which the end of the
    // question and of each option need.
    cp.pooling_type = LLAMA_POOLING_TYPE_NONE;
    cp.embeddings = true;
    if (const int threads = g_threads.load(); threads > 0) {
        cp.n_threads = threads;
        cp.n_threads_batch = threads;
    }
    // A pool for all of this request's decodes: without one, every decode
    // starts and joins its threads.
    const auto pool = llama_support::make_threadpool(cp.n_threads);
    // Declared after the pool, so it is destroyed first and the pool outlives the context it is
    // attached to.
    std::unique_ptr<llama_context, ContextFree> ctx(llama_init_from_model(model, cp));
    if (!ctx) return fail("context creation failed: " + capture.text("null reference from llama.cpp"));
    if (pool) llama_attach_threadpool(ctx.get(), pool.get(), nullptr);
    const auto width = static_cast<std::size_t>(n_out);

    // No outputs are wanted here; the decode only fills the sequence's cache.
    if (auto state = collect_hidden_states(ctx.get(), prompt.state_tokens, 0, {}, width); !state)
        return fail(std::move(state.error()));
    std::vector<std::uint8_t> saved;
    if (reuse == StateReuse::restore) {
        // Taken before any question is decoded, so that the saved bytes hold the state and nothing
        // else.
        saved.resize(llama_state_seq_get_size_ext(ctx.get(), 0, 0));
        const std::size_t copied = llama_state_seq_get_data_ext(ctx.get(), saved.data(), saved.size(), 0, 0);
        if (copied != saved.size())
            return fail("could not keep the state: state seq size mismatch: expected " + std::to_string(saved.size()) +
                        ", actual " + std::to_string(copied));
    }

    // With head_dim 64 and temperature 0.5 this is 1 / 8 / 0.5 = 0.25.
    const float scale = 1.0f / std::sqrt(static_cast<float>(head.head_dim)) / head.temperature;
    std::vector<std::vector<float>> probs;
    for (std::size_t qi = 0; qi < prompt.questions.size(); ++qi) {
        const QuestionTokens& question = prompt.questions[qi];
        // The first question finds the state still in place from the decode above.
        if (qi > 0) {
            // The return value only says whether a partial removal worked;
            // removing the whole sequence always does.
            (void)llama_memory_seq_rm(llama_get_memory(ctx.get()), 0, -1, -1);
            if (reuse == StateReuse::restore) {
                const std::size_t read = llama_state_seq_set_data_ext(ctx.get(), saved.data(), saved.size(), 0, 0);
                if (read != saved.size())
                    return fail("could not restore the state: state seq size mismatch: expected " +
                                std::to_string(saved.size()) + ", actual " + std::to_string(read));
            } else if (auto state = collect_hidden_states(ctx.get(), prompt.state_tokens, 0, {}, width); !state) {
                return fail(std::move(state.error()));
            }
        }
        // The question's end goes first, so row 0 below is the query and rows 1 onward are the
        // options in their order. These positions index question.tokens, not the whole context.
        std::vector<std::size_t> wanted{question.last_position};
        wanted.insert(wanted.end(), question.option_positions.begin(), question.option_positions.end());
        auto hidden = collect_hidden_states(ctx.get(), question.tokens, prompt.state_tokens.size(), wanted, width);
        if (!hidden) return fail(std::move(hidden.error()));

        const std::vector<float> q = project_hidden_state(head.q_weight, head.q_bias, head.hidden_size, (*hidden)[0]);
        std::vector<float> logits;
        for (std::size_t j = 1; j < hidden->size(); ++j) {
            const std::vector<float> k = project_hidden_state(head.k_weight, head.k_bias, head.hidden_size, (*hidden)[j]);
            logits.push_back(dot(q.data(), k.data(), std::min(q.size(), k.size())) * scale);
        }
        // Subtracting the largest logit keeps exp within float range: exp(100) would overflow.
        // Logits 100 and 98 become 1 and about 0.135, which divide by their sum to about 0.881 and
        // 0.119. With no options p stays empty and nothing is divided.
        float m = -std::numeric_limits<float>::infinity();
        for (float l : logits) m = std::max(m, l);
        std::vector<float> p(logits.size());
        float sum = -0.0f;
        for (std::size_t j = 0; j < logits.size(); ++j) {
            p[j] = std::exp(logits[j] - m);
            sum += p[j];
        }
        for (float& v : p) v /= sum;
        probs.push_back(std::move(p));
    }
    return probs;
}

Result<DecideResult> run_decision(const std::filesystem::path& head_path, const std::string& model_name,
                                  const std::filesystem::path& model_path, const TirnRecord& record,
                                  TextEngineService& service) {
    auto head = read_pointer_head(head_path);
    if (!head) return fail(std::move(head.error()));
    return service.run_with_engine([&](TextEngine& engine) -> Result<DecideResult> {
        if (auto loaded = ensure_loaded(engine, model_name, model_path, std::nullopt); !loaded)
            return fail(std::move(loaded.error()));
        auto prompt = build_decision_prompt(engine.model.get(), record);
        if (!prompt) return fail(std::move(prompt.error()));

        std::uint64_t per_token = 0, weights = 0, n_layers = 0;
        if (engine.facts) {
            per_token = engine.facts->kv_bytes_per_token;
            n_layers = engine.facts->n_layers;
            weights = engine.facts->file_bytes;
        }
        // When the bytes per token are unknown, 16384 per layer stand in: 32 layers give 524288
        // bytes per token.
        const std::uint64_t sizing_per_token = per_token != 0 ? per_token : n_layers * 16'384;
        auto n_ctx = size_decision_context(decision_tokens_needed(*prompt),
                                           static_cast<std::uint32_t>(std::max(0, llama_model_n_ctx_train(engine.model.get()))),
                                           sizing_per_token, kv_memory_budget(weights));
        if (!n_ctx) return fail(std::move(n_ctx.error()));
        // Follows the same choice as the sizing above, now for the whole context: 32 layers and
        // 4096 tokens at 16384 bytes make 2147483648. Saturating arithmetic keeps an overflow from
        // showing up as a small figure.
        const std::uint64_t kv = per_token != 0 ? saturating_mul(per_token, *n_ctx)
                                                : saturating_mul(saturating_mul(n_layers, *n_ctx), 16'384);
        models::set_resident_bytes(models::engine_kind::text, saturating_add(weights, kv));

        auto probs = score_decision(engine.model.get(), *head, *prompt, *n_ctx);
        if (!probs) return fail(std::move(probs.error()));
        return DecideResult{std::move(*probs), prompt->state_tokens.size()};
    });
}

}  // namespace quill::local_ai::decision
