// What the language and OCR benchmarks share: their random-weight model, a
// way to run a baseline program for its output, the machine's load, and
// llama-bench's figures.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tiny_gguf.hpp"

namespace quill::bench {

// About 220 M parameters, made once into `dir` and reused by later runs.

inline std::filesystem::path make_bench_model(const std::filesystem::path& dir, const char* name,
                                              fixtures::WeightType type) {
    const std::filesystem::path path = dir / name;
    if (std::filesystem::exists(path)) return path;
    fixtures::TinyModelOptions o;
    o.n_embd = 1024;
    o.n_head = 16;
    o.n_head_kv = 16;
    o.n_layer = 12;
    o.n_ff = 2816;
    o.n_ctx_train = 2048;
    o.extra_words = 16000;
    o.type = type;
    o.name = "bench-220m";
    if (auto r = fixtures::write_tiny_llama_gguf(path, o); !r) {
        std::fprintf(stderr, "bench: %s\n", r.error().c_str());
        std::exit(1);
    }
    return path;
}

// Runs `argv` (a program path first) and gives back its standard output,
// with its standard error mixed in when `with_stderr` (a tool that logs its
// figures there), else dropped.
inline std::string run_capture(const std::vector<std::string>& argv, bool with_stderr = false) {
    int out[2];
    if (::pipe(out) != 0) return {};
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], 1);
        if (with_stderr) {
            ::dup2(out[1], 2);
        } else if (const int devnull = ::open("/dev/null", O_WRONLY); devnull >= 0) {
            ::dup2(devnull, 2);
        }
        ::close(out[0]);
        ::close(out[1]);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    ::close(out[1]);
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return text;
}

// The machine's one-minute load average, printed beside the figures.
inline double load_average() {
    double one = 0;
    if (FILE* f = std::fopen("/proc/loadavg", "r")) {
        if (std::fscanf(f, "%lf", &one) != 1) one = 0;
        std::fclose(f);
    }
    return one;
}

struct Figures {
    double pp = 0, tg = 0;  // tokens per second
};

// llama-bench run with `argv` (its own path first, "-p 512 -n 128 -o json"
// among the arguments): the best sample of its pp512 and of its tg128.
inline Figures llama_bench_figures(const std::vector<std::string>& argv) {
    const std::string out = run_capture(argv);
    Figures f;
    const auto j = nlohmann::json::parse(out, nullptr, false);
    if (!j.is_array()) {
        std::fprintf(stderr, "bench: llama-bench gave no figures\n%s\n", out.c_str());
        return f;
    }
    auto best = [](const nlohmann::json& test) {
        double b = 0;
        for (const auto& ts : test.value("samples_ts", nlohmann::json::array())) b = std::max(b, ts.get<double>());
        return b;
    };
    for (const auto& test : j) {
        if (test.value("n_prompt", 0) == 512 && test.value("n_gen", 0) == 0) f.pp = best(test);
        if (test.value("n_prompt", 0) == 0 && test.value("n_gen", 0) == 128) f.tg = best(test);
    }
    return f;
}

}  // namespace quill::bench
