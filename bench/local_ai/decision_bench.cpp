// The decision model: milliseconds per local_ai_decide request (a
// 4,000-token state and 8 questions of 4 options, the state decoded once and
// restored per question) against the same request re-decoding the state for
// every question, in a context of the same size (the one the request sizes
// for itself); and the split's throughput against cp of the same file.
// The tokens each side decodes are printed: their quotient bounds what
// restoring the state can gain.
//
//   decision_bench [work folder [--split-only]]   (default: a folder under /tmp)
//
// Rounds alternate the two sides; each keeps its best run, so that other
// work on a shared machine weighs on both alike. Prints "name: value unit"
// lines and "name ratio: X" lines.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/log.hpp"
#include "decision_gguf.hpp"
#include "llama.h"
#include "local_ai/decision/decision_prompt.hpp"
#include "local_ai/decision/gguf_split.hpp"
#include "local_ai/decision/pointer_head.hpp"
#include "local_ai/decision/scoring.hpp"
#include "local_ai/text_engine_service.hpp"
#include "report.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace quill;

double seconds_of(const std::function<void()>& work) {
    const auto start = Clock::now();
    work();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

[[noreturn]] void die(const std::string& message) {
    std::fprintf(stderr, "decision_bench: %s\n", message.c_str());
    std::exit(1);
}

std::string words(std::size_t n) {
    static const char* const pool[] = {"hello", "world", "scene", "camera", "night", "door", "light", "story",
                                       "film", "shot", "room", "dark"};
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        if (i) out += ' ';
        out += pool[(i * 7 + i / 12) % 12];
    }
    return out;
}

void run_program(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die(args[0] + " failed");
}

// The split's contract is a durable result (both files and their folder
// synced, since the download is deleted after it), so the baseline copies and
// then syncs the copy and its folder the same way.
std::vector<std::string> durable_cp_commands(const fs::path& from, const fs::path& to, std::size_t i) {
    if (i == 0) return {"cp", from.string(), to.string()};
    return {"sync", to.string(), to.parent_path().string()};
}

void run_durable_cp(const fs::path& from, const fs::path& to) {
    run_program(durable_cp_commands(from, to, 0));
    run_program(durable_cp_commands(from, to, 1));
}

void bench_decide(const fs::path& dir) {
    fixtures::DecisionGgufOptions options;
    options.model.n_embd = 256;
    options.model.n_head = 8;
    options.model.n_head_kv = 4;
    options.model.n_layer = 4;
    options.model.n_ff = 768;
    options.model.n_ctx_train = 8192;
    options.model.type = fixtures::WeightType::f16;
    options.head_dim = 64;
    if (auto r = fixtures::write_decision_gguf(dir / "dl.gguf", options); !r) die(r.error());
    if (auto r = local_ai::decision::split_decision_file(dir / "dl.gguf", dir / "tirn-b.gguf", dir / "tirn-b-head.safetensors");
        !r)
        die(r.error());

    local_ai::decision::TirnRecord record;
    record.state = words(3999);
    for (int q = 0; q < 8; ++q)
        record.questions.push_back({words(12 + q), {words(3), words(4), words(2), words(5)}});

    local_ai::TextEngineService service;
    const auto decide = [&] {
        auto r = local_ai::decision::run_decision(dir / "tirn-b-head.safetensors", "tirn-b.gguf", dir / "tirn-b.gguf", record,
                                        service);
        if (!r) die(r.error());
        if (r->state_tokens != 4000) die("the state is " + std::to_string(r->state_tokens) + " tokens");
    };
    // The request's own context size: what it needs, sized by the same rule.
    std::uint32_t n_ctx = 0;
    std::uint64_t ours_tokens = 0, re_decode_tokens = 0;
    const auto re_decode = [&] {
        auto head = local_ai::decision::read_pointer_head(dir / "tirn-b-head.safetensors");
        if (!head) die(head.error());
        auto r = service.run_with_engine([&](local_ai::TextEngine& engine) -> Result<int> {
            auto prompt = local_ai::decision::build_decision_prompt(engine.model.get(), record);
            if (!prompt) return fail(prompt.error());
            auto sized = local_ai::decision::size_decision_context(
                local_ai::decision::decision_tokens_needed(*prompt),
                static_cast<std::uint32_t>(std::max(0, llama_model_n_ctx_train(engine.model.get()))), 0, std::nullopt);
            if (!sized) return fail(sized.error());
            n_ctx = *sized;
            std::uint64_t questions = 0;
            for (const auto& q : prompt->questions) questions += q.tokens.size();
            ours_tokens = prompt->state_tokens.size() + questions;
            re_decode_tokens = prompt->state_tokens.size() * prompt->questions.size() + questions;
            auto probs = local_ai::decision::score_decision(engine.model.get(), *head, *prompt, n_ctx,
                                                  local_ai::decision::StateReuse::re_decode);
            if (!probs) return fail(probs.error());
            return 0;
        });
        if (!r) die(r.error());
    };
    decide();  // loads the model
    double best_decide = 1e9, best_re = 1e9;
    for (int round = 0; round < 3; ++round) {
        best_decide = std::min(best_decide, seconds_of(decide));
        best_re = std::min(best_re, seconds_of(re_decode));
    }
    std::printf("decide context: %u tokens on both sides\n", n_ctx);
    std::printf("decide tokens decoded: %llu restoring the state, %llu re-decoding it (at most %.2f times the work)\n",
                static_cast<unsigned long long>(ours_tokens), static_cast<unsigned long long>(re_decode_tokens),
                ours_tokens ? static_cast<double>(re_decode_tokens) / static_cast<double>(ours_tokens) : 0.0);
    std::printf("decide (4000-token state, 8 questions): %.1f ms\n", best_decide * 1000);
    std::printf("decide re-decoding the state per question: %.1f ms\n", best_re * 1000);
    bench::print_time_ratio("decide, the state restored vs re-decoded per question", best_decide * 1000,
                            best_re * 1000, "ms");
}

void bench_split(const fs::path& dir) {
    fixtures::DecisionGgufOptions options;
    options.model.n_embd = 512;
    options.model.n_head = 8;
    options.model.n_head_kv = 4;
    options.model.n_layer = 12;
    options.model.n_ff = 2048;
    options.model.extra_words = 20000;
    options.head_dim = 128;
    if (auto r = fixtures::write_decision_gguf(dir / "big.gguf", options); !r) die(r.error());
    const double mb = static_cast<double>(fs::file_size(dir / "big.gguf")) / 1e6;
    // Each side writes fresh files from a synced disk: what the last round
    // wrote is removed first (a file truncated in place would make the
    // timed side free its blocks too).
    const auto fresh = [&] {
        for (const char* name : {"m.gguf", "h.safetensors", "copy.gguf"}) fs::remove(dir / name);
        ::sync();
    };
    double best_split = 1e9, best_cp = 1e9;
    for (int round = 0; round < 5; ++round) {
        fresh();
        best_split = std::min(best_split, seconds_of([&] {
            if (auto r = local_ai::decision::split_decision_file(dir / "big.gguf", dir / "m.gguf", dir / "h.safetensors"); !r)
                die(r.error());
        }));
        fresh();
        best_cp = std::min(best_cp, seconds_of([&] { run_durable_cp(dir / "big.gguf", dir / "copy.gguf"); }));
    }
    fresh();
    std::printf("split source: %.1f MB\n", mb);
    std::printf("split: %.0f MB/s\n", mb / best_split);
    std::printf("cp of the same file, then sync of the copy and its folder: %.0f MB/s\n", mb / best_cp);
    for (std::size_t i = 0; i < 2; ++i)
        bench::print_baseline_command(durable_cp_commands(dir / "big.gguf", dir / "copy.gguf", i));
    bench::print_rate_ratio("split vs cp", mb / best_split, mb / best_cp, "MB/s");
}

}  // namespace

int main(int argc, char** argv) {
    quill::log::set_level(quill::log::Level::warn);
    const fs::path dir = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "quill-decision-bench";
    const bool split_only = argc > 2 && std::string(argv[2]) == "--split-only";
    fs::create_directories(dir);
    if (!split_only) bench_decide(dir);
    bench_split(dir);
    fs::remove_all(dir);
    return 0;
}
