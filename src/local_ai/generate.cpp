#include "local_ai/generate.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/log.hpp"
#include "core/saturating.hpp"
#include "job_process/utf8_stream.hpp"
#include "local_ai/greedy_pick.hpp"
#include "local_ai/llama_common.hpp"
#include "local_ai/llama_support.hpp"
#include "local_ai/prompt_tokens.hpp"
#include "local_ai/repeat_penalty.hpp"
#include "models/residency.hpp"
#include "local_ai/stop_strings.hpp"

namespace quill::local_ai {
namespace {

using llama_support::Batch;
using llama_support::ContextPtr;
using llama_support::SamplerPtr;

constexpr std::string_view k_target = "quill_mark_lib::local_ai::engine";
constexpr std::uint32_t k_batch = 512;
constexpr std::uint32_t k_default_ctx = 8192;
constexpr std::uint32_t k_default_max_tokens = 1024;
constexpr std::uint64_t k_max64 = std::numeric_limits<std::uint64_t>::max();

std::atomic<int> g_threads{0};

// How an answer's tokens are picked. Greedy decoding without a grammar scans
// the logits directly for what the chain of the penalties and the greedy
// sampler would pick (greedy_pick); every other setting runs llama.cpp's
// chain on the whole vocabulary.
class TokenPicker {
public:
    explicit TokenPicker(GreedyPicker greedy) : greedy_(std::move(greedy)) {}
    explicit TokenPicker(SamplerPtr chain) : chain_(std::move(chain)) {}

    Result<llama_token> pick(llama_context* context) {
        if (greedy_) return greedy_->pick(context);
        return llama_sampler_sample(chain_.get(), context, -1);
    }

private:
    std::optional<GreedyPicker> greedy_;
    SamplerPtr chain_;
};

// The answer's repetition penalty: the last 64 tokens, a repeat penalty of 1.1.
constexpr int32_t k_penalty_window = 64;
constexpr float k_penalty_repeat = 1.1f;

Result<TokenPicker> build_picker(const llama_vocab* vocab, const GenerateRequest& request) {
    const float temperature = request.temperature.value_or(0.7f);
    if (!request.json_schema && temperature <= 0.0f)
        return TokenPicker(GreedyPicker(RepeatWindow(k_penalty_window, k_penalty_repeat, 0.0f, 0.0f)));
    SamplerPtr chain(llama_sampler_chain_init(llama_sampler_chain_default_params()));
    if (request.json_schema) {
        auto grammar = llama_common::json_schema_to_grammar(request.json_schema->dump());
        if (!grammar) return fail("schema\u2192grammar failed: " + grammar.error());
        llama_support::ErrorCapture capture;
        llama_sampler* g = llama_sampler_init_grammar(vocab, grammar->c_str(), "root");
        if (!g) return fail("grammar compile failed: " + capture.text("the grammar was refused"));
        llama_sampler_chain_add(chain.get(), g);
    } else {
        llama_sampler_chain_add(chain.get(), make_repeat_penalty(k_penalty_window, k_penalty_repeat, 0.0f, 0.0f));
    }
    if (temperature <= 0.0f) {
        llama_sampler_chain_add(chain.get(), llama_sampler_init_greedy());
        return TokenPicker(std::move(chain));
    }
    llama_sampler_chain_add(chain.get(), llama_sampler_init_top_k(40));
    llama_sampler_chain_add(chain.get(), llama_sampler_init_top_p(request.top_p.value_or(0.95f), 1));
    llama_sampler_chain_add(chain.get(), llama_sampler_init_min_p(0.05f, 1));
    llama_sampler_chain_add(chain.get(), llama_sampler_init_temp(temperature));
    llama_sampler_chain_add(chain.get(), llama_sampler_init_dist(request.seed.value_or(24301)));
    return TokenPicker(std::move(chain));
}

std::string decode_error(int32_t code, const llama_support::ErrorCapture& capture) {
    return capture.text("llama_decode returned " + std::to_string(code));
}

}  // namespace

struct GenerationContext {
    llama_support::ThreadpoolPtr pool;  // outlives the context it is attached to
    ContextPtr ctx;
    std::uint32_t n_ctx = 0;
    int threads = 0;
};

void GenerationContextDeleter::operator()(GenerationContext* context) const { delete context; }

Result<std::uint32_t> context_length(std::uint32_t prompt_tokens, std::optional<std::uint32_t> requested,
                                     std::uint32_t max_tokens, std::uint32_t n_ctx_train, std::uint32_t fit) {
    const std::uint32_t train = std::max<std::uint32_t>(n_ctx_train, 512);
    // At least 8 answer tokens, so that the 8 spare ones make the 16 the
    // prompt must leave free: a short answer limit must not make a context
    // too small for its own prompt.
    const std::uint64_t answer = std::clamp<std::uint32_t>(max_tokens, 8, 2048);
    const std::uint64_t least = std::uint64_t{prompt_tokens} + answer + 8;
    const std::uint32_t wanted = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(std::max<std::uint64_t>(requested.value_or(k_default_ctx), least),
                                std::numeric_limits<std::uint32_t>::max()));
    const std::uint32_t n_ctx = std::max<std::uint32_t>(std::min({wanted, train, fit}), 512);
    if (std::uint64_t{n_ctx} < std::uint64_t{prompt_tokens} + 16) {
        if (fit < train && fit < wanted)
            return fail("the prompt (" + std::to_string(prompt_tokens) +
                        " tokens) is too long for this device's memory (about " + std::to_string(n_ctx) +
                        " tokens fit). Try a smaller selection, or a smaller model.");
        return fail("prompt (" + std::to_string(prompt_tokens) + " tokens) does not fit the model context (" +
                    std::to_string(n_ctx) + ")");
    }
    return n_ctx;
}

void set_generation_threads(int threads) { g_threads.store(threads); }

namespace {

using Done = GenEvent::Done;

// What the engine's facts say the model costs: its weights, and the cache
// bytes of one context token (nLayers x 16 KiB when the facts give none).
struct ModelCost {
    std::uint64_t weights = 0, kv_per_token = 0;
};

ModelCost model_cost(const TextEngine& engine) {
    if (!engine.facts) return {};
    const GgufFacts& f = *engine.facts;
    return {f.file_bytes, f.kv_bytes_per_token != 0 ? f.kv_bytes_per_token : saturating_mul(f.n_layers, 16384)};
}

// The prompt's tokens: chat messages through the model's template, their text
// kept from forming special tokens; a raw prompt with special tokens parsed.
Result<std::vector<llama_token>> prompt_tokens(const TextEngine& engine, const std::filesystem::path& path,
                                               const GenerateRequest& request) {
    llama_model* model = engine.model.get();
    const llama_vocab* vocab = llama_model_get_vocab(model);
    Result<std::vector<llama_token>> tokens = std::vector<llama_token>{};
    if (request.messages && !request.messages->empty()) {
        auto parts = build_chat_prompt(model, path, *request.messages);
        if (!parts) return fail(std::move(parts.error()));
        tokens = tokenize_prompt_parts(vocab, *parts);
    } else {
        tokens = tokenize_raw_prompt(vocab, request.prompt);
    }
    if (!tokens) return tokens;
    if (tokens->empty()) return fail("the prompt is empty: nothing to generate from");
    if (tokens->size() > std::numeric_limits<std::uint32_t>::max()) return fail("prompt too long");
    return tokens;
}

// A generation's context size and what its cache costs.
struct ContextSize {
    std::uint32_t n_ctx = 0;
    std::uint64_t kv_bytes = 0;  // the cache of n_ctx tokens
};

// Sizing: the smallest context for the prompt and the answer, within the
// model's training context and, on an engine the registry counts, the
// memory budget.
Result<ContextSize> size_context(const TextEngine& engine, std::uint32_t prompt_tokens,
                                 const GenerateRequest& request, std::uint32_t max_tokens) {
    const ModelCost cost = model_cost(engine);
    std::optional<std::uint64_t> memory;
    if (engine.residency_unloader) memory = kv_memory_budget(cost.weights);
    const std::uint32_t fit = tokens_that_fit(cost.kv_per_token, memory);
    const auto train = static_cast<std::uint32_t>(std::max<int32_t>(llama_model_n_ctx_train(engine.model.get()), 0));
    auto n_ctx = context_length(prompt_tokens, request.n_ctx, max_tokens, train, fit);
    if (!n_ctx) return fail(std::move(n_ctx.error()));
    return ContextSize{*n_ctx, saturating_mul(cost.kv_per_token, *n_ctx)};
}

// Context: the kept one when it has this size and thread count (its cache
// emptied), else a fresh one with one threadpool for the prompt and the
// answer (both use the same thread count).
Result<GenerationContextPtr> take_context(TextEngine& engine, std::uint32_t n_ctx,
                                          const llama_support::ErrorCapture& capture) {
    llama_context_params cp = llama_context_default_params();
    cp.n_ctx = n_ctx;
    cp.n_batch = k_batch;
    if (const int threads = g_threads.load(); threads > 0) {
        cp.n_threads = threads;
        cp.n_threads_batch = threads;
    }
    GenerationContextPtr context = std::move(engine.context);
    if (context && (context->n_ctx != n_ctx || context->threads != cp.n_threads)) context.reset();
    if (context) {
        llama_memory_clear(llama_get_memory(context->ctx.get()), /*data=*/false);
        return context;
    }
    context.reset(new GenerationContext);
    context->pool = llama_support::make_threadpool(cp.n_threads);
    context->ctx.reset(llama_init_from_model(engine.model.get(), cp));
    if (!context->ctx) return fail("context creation failed: " + capture.text("llama.cpp gave no reason"));
    if (context->pool) llama_attach_threadpool(context->ctx.get(), context->pool.get(), nullptr);
    context->n_ctx = n_ctx;
    context->threads = cp.n_threads;
    return context;
}

// Decodes into one context, a batch of at most 512 tokens at a time.
class Decoder {
public:
    Decoder(llama_context* ctx, const llama_support::ErrorCapture& capture)
        : ctx_(ctx), capture_(capture), batch_(static_cast<int32_t>(k_batch)) {}

    // Prompt decoding: batch after batch, a cancel check before each and a
    // "prompt" progress event after each; logits only for the last token.
    // True when the whole prompt is decoded, false when cancelled.
    Result<bool> prompt(const std::vector<llama_token>& tokens, const std::atomic<bool>& cancel,
                        const GenEventSink& sink) {
        const auto total = static_cast<std::uint32_t>(tokens.size());
        while (position_ < total) {
            const std::uint32_t chunk = std::min(total - position_, k_batch);
            batch_.clear();
            for (std::uint32_t i = 0; i < chunk; ++i) {
                const std::uint32_t at = position_ + i;
                if (!batch_.add(tokens[at], static_cast<llama_pos>(at), at + 1 == total))
                    return fail("batch add failed: the batch is full");
            }
            if (cancel.load()) return false;
            if (const int32_t rc = llama_decode(ctx_, batch_.get()); rc != 0)
                return fail("prompt decode failed: " + decode_error(rc, capture_));
            inference_ticks.fetch_add(1);
            position_ += chunk;
            sink(GenEvent{GenEvent::Progress{"prompt", position_, total}});
        }
        return true;
    }

    // One answer token at the next position, its logits requested.
    Status token(llama_token token) {
        batch_.clear();
        if (!batch_.add(token, static_cast<llama_pos>(position_), true))
            return fail("batch add failed: the batch is full");
        if (const int32_t rc = llama_decode(ctx_, batch_.get()); rc != 0)
            return fail("decode failed: " + decode_error(rc, capture_));
        inference_ticks.fetch_add(1);
        ++position_;
        return {};
    }

    llama_context* context() const { return ctx_; }
    std::uint32_t position() const { return position_; }

private:
    llama_context* ctx_;
    const llama_support::ErrorCapture& capture_;
    Batch batch_;
    std::uint32_t position_ = 0;
};

struct AnswerEnd {
    std::string finish;  // "stop", "length" or "cancel"
    std::uint32_t tokens = 0;
};

// Answer: samples, streams whole characters (held back while they may begin
// a stop text) and decodes token after token until an end token, a stop
// text, the answer limit, the context's last free position or a cancel.
Result<AnswerEnd> answer(Decoder& decoder, TokenPicker& picker, const GenerateRequest& request,
                         std::uint32_t max_tokens, std::uint32_t n_ctx, const std::atomic<bool>& cancel,
                         const GenEventSink& sink) {
    const llama_vocab* vocab = llama_model_get_vocab(llama_get_model(decoder.context()));
    std::string unfinished;  // bytes of a character the next token completes
    StopScanner stops(request.stop);
    AnswerEnd end;
    while (true) {
        if (cancel.load()) {
            end.finish = "cancel";
            break;
        }
        auto picked = picker.pick(decoder.context());
        if (!picked) return fail(std::move(picked.error()));
        const llama_token token = *picked;
        if (llama_vocab_is_eog(vocab, token)) {
            end.finish = "stop";
            break;
        }
        auto step = stops.push(decode_utf8_stream(unfinished, llama_support::token_piece(vocab, token, false)));
        if (!step.emit.empty()) sink(GenEvent{GenEvent::Token{std::move(step.emit)}});
        if (step.stopped) {
            end.finish = "stop";
            return end;  // what came before the stop text is sent; the rest never is
        }
        ++end.tokens;
        if (end.tokens >= max_tokens || n_ctx <= decoder.position() + 1) {
            end.finish = "length";
            break;
        }
        if (auto decoded = decoder.token(token); !decoded) return fail(std::move(decoded.error()));
    }
    if (std::string rest = stops.take_pending(); !rest.empty()) sink(GenEvent{GenEvent::Token{std::move(rest)}});
    return end;
}

}  // namespace

Status generate_text(TextEngine& engine, std::string_view name, const std::filesystem::path& path,
                     const GenerateRequest& request, const std::atomic<bool>& cancel, const GenEventSink& sink,
                     GenerateTimings* timings) {
    if (cancel.load()) {
        sink(GenEvent{Done{"cancel", 0, 0}});
        return {};
    }
    if (auto loaded = ensure_loaded(engine, name, path, request.n_ctx); !loaded) return loaded;
    models::touch_resident(models::engine_kind::text);
    const bool counted = static_cast<bool>(engine.residency_unloader);

    auto tokens = prompt_tokens(engine, path, request);
    if (!tokens) return fail(std::move(tokens.error()));
    const auto prompt_size = static_cast<std::uint32_t>(tokens->size());
    const std::uint32_t max_tokens = request.max_tokens ? std::max<std::uint32_t>(*request.max_tokens, 1)
                                                        : k_default_max_tokens;

    auto size = size_context(engine, prompt_size, request, max_tokens);
    if (!size) return fail(std::move(size.error()));
    const std::uint64_t weights = model_cost(engine).weights;
    if (counted) models::set_resident_bytes(models::engine_kind::text, saturating_add(weights, size->kv_bytes));

    llama_support::ErrorCapture capture;
    auto context = take_context(engine, size->n_ctx, capture);
    if (!context) return fail(std::move(context.error()));
    // After a generation that ended well, the context is kept for the next one
    // while its cache fits in what the load counted for the model. An engine
    // the registry does not count (a pool's coordinator, whose cache lives on
    // its workers) has nothing to fit, and making a context anew there costs
    // round trips to every worker, so it always keeps it.
    const std::uint64_t counted_kv = engine.resident_bytes > weights ? engine.resident_bytes - weights : 0;
    auto end_with = [&](Done done) {
        if (!counted || size->kv_bytes <= counted_kv) engine.context = std::move(*context);
        sink(GenEvent{std::move(done)});
    };
    log::info(k_target, "local-ai: context n_ctx={} for prompt={} max_tokens={} (kv {} MB)", size->n_ctx, prompt_size,
              max_tokens, static_cast<std::uint64_t>(std::llround(static_cast<double>(size->kv_bytes) / 1e6)));

    auto picker = build_picker(llama_model_get_vocab(engine.model.get()), request);
    if (!picker) return fail(std::move(picker.error()));

    Decoder decoder((*context)->ctx.get(), capture);
    if (timings) {
        timings->prompt_start = std::chrono::steady_clock::now();
        timings->prompt_tokens = prompt_size;
    }
    auto prompt = decoder.prompt(*tokens, cancel, sink);
    if (!prompt) return fail(std::move(prompt.error()));
    if (!*prompt) {
        end_with(Done{"cancel", prompt_size, 0});
        return {};
    }
    if (timings) timings->prompt_end = std::chrono::steady_clock::now();

    auto end = answer(decoder, *picker, request, max_tokens, size->n_ctx, cancel, sink);
    if (!end) return fail(std::move(end.error()));
    if (timings) {
        timings->answer_end = std::chrono::steady_clock::now();
        timings->answer_tokens = end->tokens;
    }
    end_with(Done{std::move(end->finish), prompt_size, end->tokens});
    return {};
}

}  // namespace quill::local_ai
