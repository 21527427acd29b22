// Tokens per second of generate_text (with its events on a channel) against
// llama-bench built from the same llama.cpp tree, on random-weight models of
// about 220 M parameters in F16 and Q8_0, for prompt processing (512 tokens)
// and generation (128 tokens), at 2 and 4 threads and at every core. Also prints
// the cost of the event path and of the greedy pick per token, and what the
// residency budget counts twice for a loaded model on this machine.
//
//   generation_bench [model folder]   (default: a folder under /tmp)
//   generation_bench --pick-only [model folder]   the greedy pick's figure alone
//   generation_bench --row <f16|q8_0> <threads> [model folder]   one row's figures
//   generation_bench --answer-only <f16|q8_0> <threads> <seconds> [model folder]
//       only generate_text's answers of 128 decodes, over and over, for a
//       profiler: perf record -g -- generation_bench --answer-only q8_0 8 20
//
// Rounds alternate the two sides; each keeps its best run, so that other work
// on a shared machine weighs on both alike. Prints "name: value unit" lines
// and "name ratio: X" lines, and what the two sides do ("comparison:" lines,
// which the results file keeps in its header).
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/log.hpp"
#include "local_ai/generate.hpp"
#include "local_ai/generation_channel.hpp"
#include "local_ai/greedy_pick.hpp"
#include "local_ai/llama_support.hpp"
#include "models/residency.hpp"
#include "bench_support.hpp"
#include "report.hpp"

namespace {

namespace fs = std::filesystem;
using quill::local_ai::GenEvent;
using quill::local_ai::GenerateRequest;
using quill::local_ai::GenerateTimings;

// A channel like the page's: every message is serialised to JSON text.
class SerialisingChannel : public shell::Channel {
public:
    std::uint32_t id() const override { return 1; }
    bool send(const shell::Json& message) override {
        last_ = message.dump();
        bytes_ += last_.size();
        ++count_;
        return true;
    }
    std::size_t count() const { return count_; }

private:
    std::string last_;
    std::size_t bytes_ = 0, count_ = 0;
};

using quill::bench::Figures;

// The same work on both sides, and what only ours does.
void print_comparison() {
    std::printf(
        "comparison: pp512 is one batch of 512 prompt tokens on each side; tg128 is 128 decodes of one token "
        "with its logits on each side\n"
        "comparison: only ours picks each answer token (greedy with the repetition penalty, 129 of them), "
        "detokenises it, checks it for stop texts and sends it as a JSON event; llama-bench decodes random "
        "tokens, its logits computed but never read\n"
        "comparison: the same threads, one threadpool each with ggml's default polling (50) and no affinity, "
        "flash attention and the F16 cache at llama.cpp's defaults, the model mapped; the same order on both "
        "(a warm-up prompt and 2 prompts, then a warm-up decode and 2 answers), the best of 10 samples each "
        "(5 alternating rounds, each with a new llama-bench process and a new engine of ours: model load, "
        "context and threadpool)\n"
        "comparison: llama-bench makes a context per test (512 and 128 tokens), ours keeps one of 640; an "
        "answer reads the same 256 cache cells in both (the cache view is padded to 256)\n");
}

// llama-bench's best sample of `reps` for pp512 and tg128.
Figures llama_bench(const fs::path& model, int threads, int reps) {
    const std::vector<std::string> argv = {QUILL_LLAMA_BENCH, "-m", model.string(), "-p", "512", "-n", "128", "-t",
                                           std::to_string(threads), "-r", std::to_string(reps), "-o", "json"};
    quill::bench::print_baseline_command_once(argv);
    return quill::bench::llama_bench_figures(argv);
}

// llama-bench's tg128 times 128 decodes of one token each. An answer of n
// tokens decodes n - 1 of them after its prompt (the first comes from the
// prompt's logits, the last is never decoded), so ours answers 129 tokens:
// 128 decodes like the baseline's, and 129 tokens picked and sent as events,
// which llama-bench does not do (it decodes random tokens).
constexpr std::uint32_t k_answer_picks = 129;

// Decodes per second of an answer: all but its first token were decoded
// between the end of the prompt and the end of the answer.
double decode_rate(const GenerateTimings& t) {
    const double seconds = std::chrono::duration<double>(t.answer_end - t.prompt_end).count();
    return t.answer_tokens > 1 && seconds > 0 ? (t.answer_tokens - 1) / seconds : 0.0;
}

class OurPath {
public:
    explicit OurPath(fs::path model) : model_(std::move(model)) {}

    // One generation through generate_text with the events on a channel.
    GenerateTimings run(const std::string& prompt, std::uint32_t max_tokens) {
        GenerateRequest r;
        r.model_file = model_.filename().string();
        r.prompt = prompt;
        r.max_tokens = max_tokens;
        r.temperature = 0.0f;
        r.n_ctx = 640;  // llama-bench's context: 512 prompt and 128 answer tokens
        std::atomic<bool> cancel{false};
        GenerateTimings t;
        auto locked = engine_->lock("inference engine lock");
        auto sink = quill::local_ai::channel_sink(channel_);
        const auto status = quill::local_ai::generate_text(**locked, r.model_file, model_, r, cancel, sink, &t);
        if (!status) std::fprintf(stderr, "generation_bench: %s\n", status.error().c_str());
        return t;
    }

    // The best of `reps` runs each of a 512-token prompt and a 128-token
    // answer, in llama-bench's order: a warm-up prompt (the first also loads
    // the model) and the prompts back to back, then a warm-up answer of one
    // decode and the answers back to back.
    Figures measure(int reps) {
        // 512 tokens of "the" (one token each, no space at the end; a raw
        // prompt gets no beginning-of-text token): one batch, as llama-bench's.
        std::string pp_prompt = "the";
        for (int i = 1; i < 512; ++i) pp_prompt += " the";
        Figures f;
        (void)run(pp_prompt, 1);
        for (int i = 0; i < reps; ++i) {
            const auto pp = run(pp_prompt, 1);
            if (pp.prompt_tokens != 512)
                std::fprintf(stderr, "generation_bench: the pp512 prompt made %u tokens\n", pp.prompt_tokens);
            f.pp = std::max(f.pp, pp.prompt_tokens / std::chrono::duration<double>(pp.prompt_end - pp.prompt_start).count());
        }
        (void)run("the", 2);
        for (int i = 0; i < reps; ++i) f.tg = std::max(f.tg, decode_rate(run("the", k_answer_picks)));
        return f;
    }

    quill::local_ai::TextEngineHandle engine() const { return engine_; }

private:
    fs::path model_;
    quill::local_ai::TextEngineHandle engine_ = quill::local_ai::make_text_engine();
    std::shared_ptr<SerialisingChannel> channel_ = std::make_shared<SerialisingChannel>();
};

void print(const std::string& name, double value, const char* unit) {
    std::printf("%s: %.1f %s\n", name.c_str(), value, unit);
    std::fflush(stdout);
}

// The event path per token: a token event built, serialised and sent.
void event_path_cost() {
    SerialisingChannel channel;
    constexpr int n = 200000;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < n; ++i) quill::local_ai::send_gen_event(channel, GenEvent{GenEvent::Token{" word"}});
    const double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() / n;
    std::printf("generation event path per token: %.2f us\n", us);
}

// The greedy pick per token on the bench model's vocabulary, the answer's
// penalty window full: ours straight from the logits, and the sampler chain
// it replaced as llama_sampler_sample runs it (the candidate array of the
// whole vocabulary filled, penalised and scanned).
void pick_cost(const fs::path& model) {
    quill::local_ai::llama_support::route_log();
    llama_model_params params = llama_model_default_params();
    params.vocab_only = true;
    quill::local_ai::LlamaModelPtr vocab_model(llama_model_load_from_file(model.c_str(), params));
    if (!vocab_model) return;
    const int32_t n_vocab = llama_vocab_n_tokens(llama_model_get_vocab(vocab_model.get()));
    std::vector<float> logits(static_cast<std::size_t>(n_vocab));
    std::uint32_t state = 12345;
    for (float& x : logits) x = static_cast<float>((state = state * 1664525u + 1013904223u) >> 8) / 16777216.0f * 8.0f;
    quill::local_ai::RepeatWindow window(64, 1.1f, 0.0f, 0.0f);
    quill::local_ai::llama_support::SamplerPtr chain(llama_sampler_chain_init(llama_sampler_chain_default_params()));
    llama_sampler_chain_add(chain.get(), quill::local_ai::make_repeat_penalty(64, 1.1f, 0.0f, 0.0f));
    llama_sampler_chain_add(chain.get(), llama_sampler_init_greedy());
    for (int i = 0; i < 64; ++i) {
        const auto token = static_cast<llama_token>((i * 7919) % n_vocab);
        window.accept(token);
        llama_sampler_accept(chain.get(), token);
    }
    constexpr int n = 2000;
    volatile llama_token kept = 0;  // keeps the picks from being optimised away
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < n; ++i) kept = quill::local_ai::greedy_pick(logits, &window);
    const double ours = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() / n;
    std::vector<llama_token_data> candidates(logits.size());
    start = std::chrono::steady_clock::now();
    for (int i = 0; i < n; ++i) {
        for (llama_token id = 0; id < n_vocab; ++id) candidates[id] = {id, logits[id], 0.0f};
        llama_token_data_array array{candidates.data(), candidates.size(), -1, false};
        llama_sampler_apply(chain.get(), &array);
        kept = candidates[static_cast<std::size_t>(array.selected)].id;
    }
    const double theirs = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() / n;
    (void)kept;
    std::printf("generation greedy pick per token over %d tokens: %.2f us (the sampler chain: %.2f us)\n", n_vocab,
                ours, theirs);
}

std::uint64_t median(std::vector<std::uint64_t> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

std::uint64_t drop(std::uint64_t before, std::uint64_t after) { return before > after ? before - after : 0; }

// What the plain budget (80 % of MemAvailable) counts twice for a loaded,
// generating model: the part of the bytes the registry counts for it that
// MemAvailable already leaves out. Each figure is read right before and
// right after its step, median of five, so that other work on the machine
// weighs little; and what the process's anonymous memory gives back.
void residency_double_count(const fs::path& model, const char* label) {
    constexpr std::uint32_t k_context = 16384;
    const std::string name = model.filename().string();
    auto engine = quill::local_ai::make_text_engine();
    std::vector<std::uint64_t> load_drops, context_drops, anon_growths;
    std::uint64_t counted = 0;
    for (int i = 0; i < 5; ++i) {
        auto locked = engine->lock("inference engine lock");
        quill::local_ai::unload_text_model(**locked);
        const auto anon0 = quill::models::process_anon_bytes().value_or(0);
        const auto a0 = quill::models::system_memory().available_bytes;
        if (auto r = quill::local_ai::ensure_loaded(**locked, name, model, 2048); !r) {
            std::fprintf(stderr, "generation_bench: %s\n", r.error().c_str());
            return;
        }
        load_drops.push_back(drop(a0, quill::models::system_memory().available_bytes));

        // A generation's context of 16384 tokens (a size whose cache stands out
        // of the machine's other traffic) after its first prompt batch.
        llama_model* m = (*locked)->model.get();
        llama_context_params cp = llama_context_default_params();
        cp.n_ctx = k_context;
        cp.n_batch = 512;
        const auto a1 = quill::models::system_memory().available_bytes;
        quill::local_ai::llama_support::ContextPtr ctx(llama_init_from_model(m, cp));
        quill::local_ai::llama_support::Batch batch(512);
        const llama_token the = 0;
        for (int t = 0; t < 512; ++t) batch.add(the, t, t == 511);
        (void)llama_decode(ctx.get(), batch.get());
        context_drops.push_back(drop(a1, quill::models::system_memory().available_bytes));
        anon_growths.push_back(drop(quill::models::process_anon_bytes().value_or(0), anon0));
        counted = (*locked)->facts->file_bytes + k_context * (*locked)->facts->kv_bytes_per_token;
    }
    quill::models::forget_resident(quill::models::engine_kind::text);
    const std::uint64_t loaded = median(load_drops), context = median(context_drops);
    const std::uint64_t twice = std::min(counted, loaded + context);
    const std::uint64_t added_back = std::min(counted, median(anon_growths));
    const std::string p = std::string("residency ") + label;
    print(p + " counted for the generating text model", counted / 1e6, "MB");
    print(p + " memavailable drop at load", loaded / 1e6, "MB");
    print(p + " memavailable drop for a 16384-token context", context / 1e6, "MB");
    print(p + " counted twice by the plain budget", twice / 1e6, "MB");
    print(p + " process anonymous memory added back", added_back / 1e6, "MB");
    print(p + " counted twice with it added back", drop(twice, added_back) / 1e6, "MB");
}

// One row of figures: pp512 and tg128 of both sides at `threads`. Rounds
// alternate the two sides, and each side keeps its best figure, so that other
// work on the machine weighs on both alike.
void compare_row(const char* label, const fs::path& model, int threads) {
    constexpr int rounds = 5;
    const std::string p = std::string("generation ") + label + " t" + std::to_string(threads);
    quill::local_ai::set_generation_threads(threads);
    Figures base, our;
    for (int round = 0; round < rounds; ++round) {
        const Figures b = llama_bench(model, threads, 2);
        // A new engine each round, as each llama-bench run is a new process:
        // its own load, context and threadpool (whose threads the machine
        // places anew).
        const Figures o = OurPath(model).measure(2);
        base = {std::max(base.pp, b.pp), std::max(base.tg, b.tg)};
        our = {std::max(our.pp, o.pp), std::max(our.tg, o.tg)};
    }
    print(p + " pp512 llama-bench", base.pp, "tokens/s");
    print(p + " pp512 generate_text", our.pp, "tokens/s");
    quill::bench::print_rate_ratio(p + " pp512", our.pp, base.pp, "tokens/s");
    print(p + " tg128 llama-bench", base.tg, "tokens/s");
    print(p + " tg128 generate_text", our.tg, "tokens/s");
    quill::bench::print_rate_ratio(p + " tg128", our.tg, base.tg, "tokens/s");
}

// Answers only, for `seconds`; prints their mean rate and the best answer's.
int answer_only(const fs::path& model, int threads, double seconds) {
    quill::local_ai::set_generation_threads(threads);
    OurPath ours(model);
    (void)ours.run("the", 4);  // load
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    std::uint64_t tokens = 0;
    double busy = 0, best = 0;
    while (std::chrono::steady_clock::now() < until) {
        const auto t = ours.run("the", k_answer_picks);
        tokens += t.answer_tokens > 1 ? t.answer_tokens - 1 : 0;
        busy += std::chrono::duration<double>(t.answer_end - t.prompt_end).count();
        best = std::max(best, decode_rate(t));
    }
    print("generation answer-only tg128 generate_text", busy > 0 ? tokens / busy : 0.0, "tokens/s");
    print("generation answer-only tg128 generate_text best answer", best, "tokens/s");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    quill::log::set_level(quill::log::Level::warn);
    const bool answers = argc > 1 && std::string_view(argv[1]) == "--answer-only";
    const bool pick_only = argc > 1 && std::string_view(argv[1]) == "--pick-only";
    const bool one_row = argc > 1 && std::string_view(argv[1]) == "--row";
    if (answers && argc < 5) {
        std::fprintf(stderr, "usage: generation_bench --answer-only <f16|q8_0> <threads> <seconds> [model folder]\n");
        return 2;
    }
    if (one_row && argc < 4) {
        std::fprintf(stderr, "usage: generation_bench --row <f16|q8_0> <threads> [model folder]\n");
        return 2;
    }
    const int folder_arg = answers ? 5 : one_row ? 4 : pick_only ? 2 : 1;
    const fs::path dir =
        argc > folder_arg ? fs::path(argv[folder_arg]) : fs::temp_directory_path() / "quill-generation-bench";
    fs::create_directories(dir);
    const fs::path f16 = quill::bench::make_bench_model(dir, "bench-220m-f16.gguf", quill::fixtures::WeightType::f16);
    const fs::path q8 = quill::bench::make_bench_model(dir, "bench-220m-q8_0.gguf", quill::fixtures::WeightType::q8_0);
    if (pick_only) {
        pick_cost(f16);
        return 0;
    }
    if (answers)
        return answer_only(std::string_view(argv[2]) == "f16" ? f16 : q8, std::atoi(argv[3]), std::atof(argv[4]));
    if (one_row) {
        const bool is_f16 = std::string_view(argv[2]) == "f16";
        compare_row(is_f16 ? "f16" : "q8_0", is_f16 ? f16 : q8, std::atoi(argv[3]));
        return 0;
    }
    const int all = static_cast<int>(std::thread::hardware_concurrency());
    std::printf("generation model f16 size: %.1f MB\n", fs::file_size(f16) / 1e6);
    std::printf("generation model q8_0 size: %.1f MB\n", fs::file_size(q8) / 1e6);
    std::printf("generation cores: %d\n", all);
    std::printf("generation load average at start: %.2f\n", quill::bench::load_average());
    print_comparison();

    residency_double_count(f16, "f16");
    residency_double_count(q8, "q8_0");

    for (const auto& [label, model] : {std::pair{"f16", f16}, std::pair{"q8_0", q8}})
        for (int threads : {2, 4, all}) compare_row(label, model, threads);
    event_path_cost();
    pick_cost(f16);
    std::printf("generation load average at end: %.2f\n", quill::bench::load_average());
    return 0;
}
