// Tokens per second of generate_text (with its events on a channel) against
// llama-bench built from the same llama.cpp tree, on random-weight models of
// about 220 M parameters in F16 and Q8_0, for prompt processing (512 tokens)
// and generation (128 tokens), at 4 threads and at every core. Also prints
// the cost of the event path per token, and what the residency budget counts
// twice for a loaded model on this machine.
//
//   generation_bench [model folder]   (default: a folder under /tmp)
//
// Prints "name: value unit" lines and "name ratio: X" lines.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "core/log.hpp"
#include "local_ai/generate.hpp"
#include "local_ai/generation_job.hpp"
#include "local_ai/residency.hpp"
#include "tiny_gguf.hpp"

namespace {

namespace fs = std::filesystem;
using quill::GenEvent;
using quill::GenerateRequest;
using quill::GenerateTimings;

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

struct Figures {
    double pp = 0, tg = 0;  // tokens per second
};

std::string run_capture(const std::vector<std::string>& argv) {
    int out[2];
    if (pipe(out) != 0) return {};
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        int devnull = ::open("/dev/null", 1);
        if (devnull >= 0) dup2(devnull, 2);
        close(out[0]);
        close(out[1]);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    close(out[1]);
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return text;
}

Figures llama_bench(const fs::path& model, int threads) {
    const std::string out = run_capture({QUILL_LLAMA_BENCH, "-m", model.string(), "-p", "512", "-n", "128", "-t",
                                         std::to_string(threads), "-r", "3", "-o", "json"});
    Figures f;
    const auto j = nlohmann::json::parse(out, nullptr, false);
    if (!j.is_array()) {
        std::fprintf(stderr, "generation_bench: llama-bench gave no figures\n%s\n", out.c_str());
        return f;
    }
    for (const auto& test : j) {
        if (test.value("n_prompt", 0) == 512 && test.value("n_gen", 0) == 0) f.pp = test.value("avg_ts", 0.0);
        if (test.value("n_prompt", 0) == 0 && test.value("n_gen", 0) == 128) f.tg = test.value("avg_ts", 0.0);
    }
    return f;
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
        r.n_ctx = 1;  // the smallest context that fits, as llama-bench uses
        std::atomic<bool> cancel{false};
        GenerateTimings t;
        auto locked = engine_->lock("inference engine lock");
        auto sink = quill::channel_sink(channel_);
        const auto status = quill::generate_text(**locked, r.model_file, model_, r, cancel, sink, engine_, &t);
        if (!status) std::fprintf(stderr, "generation_bench: %s\n", status.error().c_str());
        return t;
    }

    Figures measure(int reps) {
        // 512 tokens of "the" (one token each, no space at the end).
        std::string pp_prompt = "the";
        for (int i = 1; i < 512; ++i) pp_prompt += " the";
        run("the", 4);  // load and warm up
        Figures f;
        double pp_s = 0, tg_s = 0;
        std::uint64_t pp_n = 0, tg_n = 0;
        for (int i = 0; i < reps; ++i) {
            const auto pp = run(pp_prompt, 1);
            pp_s += std::chrono::duration<double>(pp.prompt_end - pp.prompt_start).count();
            pp_n += pp.prompt_tokens;
            const auto tg = run("the", 128);
            tg_s += std::chrono::duration<double>(tg.answer_end - tg.prompt_end).count();
            tg_n += tg.answer_tokens;
        }
        f.pp = pp_n / pp_s;
        f.tg = tg_n / tg_s;
        return f;
    }

    quill::TextEngineHandle engine() const { return engine_; }

private:
    fs::path model_;
    quill::TextEngineHandle engine_ = std::make_shared<quill::PoisonMutex<quill::TextEngine>>();
    std::shared_ptr<SerialisingChannel> channel_ = std::make_shared<SerialisingChannel>();
};

fs::path make_model(const fs::path& dir, const char* name, quill::fixtures::WeightType type) {
    const fs::path path = dir / name;
    if (fs::exists(path)) return path;
    quill::fixtures::TinyModelOptions o;
    o.n_embd = 1024;
    o.n_head = 16;
    o.n_head_kv = 16;
    o.n_layer = 12;
    o.n_ff = 2816;
    o.n_ctx_train = 2048;
    o.extra_words = 16000;
    o.type = type;
    o.name = "bench-220m";
    if (auto r = quill::fixtures::write_tiny_llama_gguf(path, o); !r) {
        std::fprintf(stderr, "generation_bench: %s\n", r.error().c_str());
        std::exit(1);
    }
    return path;
}

void print(const std::string& name, double value, const char* unit) {
    std::printf("%s: %.1f %s\n", name.c_str(), value, unit);
    std::fflush(stdout);
}
void print_ratio(const std::string& name, double ours, double base) {
    std::printf("%s ratio: %.3f\n", name.c_str(), base > 0 ? ours / base : 0.0);
    std::fflush(stdout);
}

// The event path per token: a token event built, serialised and sent.
void event_path_cost() {
    SerialisingChannel channel;
    constexpr int n = 200000;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < n; ++i) quill::send_gen_event(channel, GenEvent{GenEvent::Token{" word"}});
    const double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() / n;
    std::printf("generation event path per token: %.2f us\n", us);
}

// What the plain budget (80 % of MemAvailable) counts twice while the model
// is loaded and generating, and what is left with the process's anonymous
// memory added back.
void residency_double_count(const fs::path& model, const char* label) {
    const auto before = quill::system_memory().available_bytes;
    const auto anon_before = quill::process_anon_bytes().value_or(0);
    OurPath path(model);
    std::uint64_t loaded_drop = 0, generating_drop = 0, held = 0, anon_growth = 0;
    {
        auto locked = path.engine()->lock("inference engine lock");
        (void)quill::ensure_loaded(**locked, model.filename().string(), model, 2048, path.engine());
        const auto after = quill::system_memory().available_bytes;
        loaded_drop = before > after ? before - after : 0;
    }
    GenerateRequest r;
    r.model_file = model.filename().string();
    for (int i = 0; i < 512; ++i) r.prompt += "the ";
    r.max_tokens = 4;
    r.n_ctx = 2048;
    std::atomic<bool> cancel{false};
    auto locked = path.engine()->lock("inference engine lock");
    (void)quill::generate_text(**locked, r.model_file, model, r, cancel,
                               [&](const GenEvent& e) {
                                   if (!std::holds_alternative<GenEvent::Token>(e.value) || held) return;
                                   const auto now = quill::system_memory().available_bytes;
                                   generating_drop = before > now ? before - now : 0;
                                   anon_growth = quill::process_anon_bytes().value_or(0) - anon_before;
                                   for (const auto& res : quill::residency_registry().snapshot())
                                       if (res.slot == "text") held = res.bytes;
                               },
                               path.engine());
    const std::string p = std::string("residency ") + label;
    print(p + " counted for the text model", held / 1e6, "MB");
    print(p + " memavailable drop loaded", loaded_drop / 1e6, "MB");
    print(p + " memavailable drop generating", generating_drop / 1e6, "MB");
    print(p + " process anonymous growth generating", anon_growth / 1e6, "MB");
    const std::uint64_t twice = std::min(held, generating_drop);
    const std::uint64_t added_back = std::min(held, anon_growth);
    print(p + " counted twice plain budget", twice / 1e6, "MB");
    print(p + " counted twice with anonymous memory added back", (twice > added_back ? twice - added_back : 0) / 1e6,
          "MB");
    quill::forget_resident(quill::engine_kind::text);
}

}  // namespace

int main(int argc, char** argv) {
    quill::log::set_level(quill::log::Level::warn);
    const fs::path dir = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "quill-generation-bench";
    fs::create_directories(dir);
    const fs::path f16 = make_model(dir, "bench-220m-f16.gguf", quill::fixtures::WeightType::f16);
    const fs::path q8 = make_model(dir, "bench-220m-q8_0.gguf", quill::fixtures::WeightType::q8_0);
    const int all = static_cast<int>(std::thread::hardware_concurrency());
    std::printf("generation model f16 size: %.1f MB\n", fs::file_size(f16) / 1e6);
    std::printf("generation model q8_0 size: %.1f MB\n", fs::file_size(q8) / 1e6);
    std::printf("generation cores: %d\n", all);

    residency_double_count(f16, "f16");
    residency_double_count(q8, "q8_0");

    for (const auto& [label, model] : {std::pair{"f16", f16}, std::pair{"q8_0", q8}}) {
        for (int threads : {4, all}) {
            const std::string p = std::string("generation ") + label + " t" + std::to_string(threads);
            const Figures base = llama_bench(model, threads);
            quill::set_generation_threads(threads);
            OurPath ours(model);
            const Figures our = ours.measure(3);
            print(p + " pp512 llama-bench", base.pp, "tokens/s");
            print(p + " pp512 generate_text", our.pp, "tokens/s");
            print_ratio(p + " pp512", our.pp, base.pp);
            print(p + " tg128 llama-bench", base.tg, "tokens/s");
            print(p + " tg128 generate_text", our.tg, "tokens/s");
            print_ratio(p + " tg128", our.tg, base.tg);
        }
    }
    event_path_cost();
    return 0;
}
