// The OCR engines on random models of real shape, against llama-mtmd-cli
// from the same llama.cpp tree on the same files, at each thread count
// given (2, 4 and every core by default):
//   - the vision OCR on a HunyuanOCR-sized pair (hunyuan_vl + hunyuanvl);
//   - the transformer OCR on a PaddleOCR-VL-sized folder, against the tool
//     on the GGUFs its in-memory conversion gives (whose load is set beside
//     the conversion's once).
// Both sides are timed the same way: the first picture after a fresh load
// (the projector's own warm-up encode done on both sides, as mtmd does at
// load), the vision encoder alone (ours from the engine's OcrRunTimes, the
// tool's from its "mtmd batch encoding done" line) and the decode rate
// over the same number of single-token decodes: ours stops at the end of
// generation, its stop token or a repeating tail, so the tool
// (--ignore-eos) is given the count ours decoded, and its rate comes from
// its own "eval time" line. Three rounds alternate the sides; each keeps
// its best. The files live in a temporary folder that is removed at the
// end.
//
//   ocr_bench [threads...]    QUILLMARK_OCR_BENCH_ONLY=vision|transformer
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "bench_support.hpp"
#include "core/compute_threads.hpp"
#include "llama.h"
#include "local_ai/text_engine.hpp"
#include "local_ai/text_engine_service.hpp"
#include "local_ocr/llama_ocr.hpp"
#include "local_ocr/ocr_engine.hpp"
#include "local_ocr/ocr_run_times.hpp"
#include "local_ocr/paddle_config.hpp"
#include "local_ocr/paddle_convert.hpp"
#include "ml/picture.hpp"
#include "ml/safetensors.hpp"
#include "mtmd.h"
#include "report.hpp"
#include "tiny_gguf.hpp"
#include "tiny_paddle_ocr.hpp"
#include "tiny_vision_ocr.hpp"

namespace fs = std::filesystem;
using namespace quill;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::uint32_t k_budget = 128;
constexpr int k_rounds = 3;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

[[noreturn]] void die(const std::string& why) {
    std::fprintf(stderr, "ocr_bench: %s\n", why.c_str());
    std::exit(1);
}

std::vector<std::uint8_t> picture_png(std::uint32_t w, std::uint32_t h) {
    ml::Picture p;
    p.width = w;
    p.height = h;
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x)
            for (std::uint32_t c = 0; c < 3; ++c) p.pixels.push_back(static_cast<std::uint8_t>((x * 3 + y * 5 + c * 70) & 0xFF));
    auto png = ml::encode_png(p);
    if (!png) die(png.error());
    return *png;
}

void write_bytes(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) die("cannot write " + path.string());
    std::fclose(f);
}

struct Figures {
    double encode_ms = 0;
    std::uint32_t tokens = 0;
    double tokens_per_s = 0;
};

// One run of llama-mtmd-cli decoding exactly `tokens` tokens: its
// "mtmd batch encoding done in <n> ms" and "eval time = <ms> ms / <n> runs".
Figures cli_run(const fs::path& model, const fs::path& projector, const fs::path& picture, std::uint32_t tokens,
                int threads) {
    const std::vector<std::string> argv = {QUILL_MTMD_CLI, "-m", model.string(), "--mmproj", projector.string(),
                                           "--image", picture.string(), "-p", "OCR:", "-n", std::to_string(tokens),
                                           "--temp", "0", "-t", std::to_string(threads), "-c", "4096",
                                           "--chat-template", "chatml", "--ignore-eos",
                                           // libllama's own lines, its "eval time" among them, print from 4 on
                                           "-lv", "4"};
    bench::print_baseline_command_once(argv);
    const std::string out = bench::run_capture(argv, /*with_stderr=*/true);
    Figures f;
    constexpr std::string_view k_encoded = "batch encoding done in ", k_eval = "eval time = ";
    const auto at = out.find(k_encoded);
    // The generation's line, not the prompt's "prompt eval time = ".
    auto eval = out.find(k_eval);
    while (eval != std::string::npos && eval >= 7 && out.compare(eval - 7, 7, "prompt ") == 0)
        eval = out.find(k_eval, eval + 1);
    const char* slash = eval == std::string::npos ? nullptr : std::strchr(out.c_str() + eval, '/');
    if (at == std::string::npos || !slash) {
        std::fprintf(stderr, "ocr_bench: llama-mtmd-cli said:\n%s\n", out.c_str());
        return f;
    }
    f.encode_ms = std::strtod(out.c_str() + at + k_encoded.size(), nullptr);
    const double eval_ms = std::strtod(out.c_str() + eval + k_eval.size(), nullptr);
    const long runs = std::strtol(slash + 1, nullptr, 10);
    f.tokens = static_cast<std::uint32_t>(std::max(0L, runs));
    f.tokens_per_s = eval_ms > 0 ? runs / (eval_ms / 1000.0) : 0;
    return f;
}

Figures ours_figures(const local_ocr::OcrRunTimes& t) {
    return {t.encode_ms, t.decoded_tokens, t.decode_ms > 0 ? t.decoded_tokens / (t.decode_ms / 1000.0) : 0};
}

void keep_best(Figures& best, const Figures& f) {
    if (f.encode_ms > 0 && (best.encode_ms == 0 || f.encode_ms < best.encode_ms)) best.encode_ms = f.encode_ms;
    if (f.tokens_per_s > best.tokens_per_s) {
        best.tokens_per_s = f.tokens_per_s;
        best.tokens = f.tokens;
    }
}

void print_figures(const char* what, int threads, const Figures& ours, const Figures& tool) {
    const std::string p = std::string(what) + " t" + std::to_string(threads);
    std::printf("%s: ours encode %.1f ms, %u tokens at %.1f tokens/s; llama-mtmd-cli encode %.1f ms, %u tokens at "
                "%.1f tokens/s (best of %d)\n",
                p.c_str(), ours.encode_ms, ours.tokens, ours.tokens_per_s, tool.encode_ms, tool.tokens,
                tool.tokens_per_s, k_rounds);
    if (ours.tokens != tool.tokens)
        std::printf("%s: the sides decoded %u and %u tokens\n", p.c_str(), ours.tokens, tool.tokens);
    bench::print_time_ratio(p + " picture encode", ours.encode_ms, tool.encode_ms, "ms");
    bench::print_rate_ratio(p + " decode", ours.tokens_per_s, tool.tokens_per_s, "tokens/s");
}

void bench_vision_ocr(const fs::path& dir, const fs::path& picture_file, const std::vector<std::uint8_t>& picture,
                      const std::vector<int>& thread_counts) {
    const fs::path folder = dir / "hunyuan";
    fs::create_directories(folder);
    fixtures::TinyModelOptions text = fixtures::tiny_hunyuan_text_options(8192);
    text.n_embd = 1024;
    text.n_head = 16;
    text.n_head_kv = 8;
    text.n_layer = 24;
    text.n_ff = 3584;
    text.extra_words = 30000;
    text.type = fixtures::WeightType::f16;
    text.rope_sections = {16, 16, 16, 16};
    fixtures::TinyProjectorOptions vision;
    vision.text_embd = 1024;
    vision.n_embd = 1152;
    vision.n_head = 16;
    vision.n_ff = 4304;
    vision.n_layer = 27;
    vision.patch_size = 16;
    vision.n_grid = 64;
    vision.merger_hidden = 2304;
    vision.merger_out = 4608;
    vision.min_pixels = 256 * 256;
    vision.max_pixels = 1024 * 1024;
    auto t0 = Clock::now();
    if (auto s = fixtures::write_tiny_llama_gguf(folder / "model.gguf", text); !s) die(s.error());
    if (auto s = fixtures::write_tiny_hunyuan_projector(folder / "mmproj.gguf", vision); !s) die(s.error());
    std::printf("hunyuan pair: %.2f GB written in %.1f s\n",
                static_cast<double>(fs::file_size(folder / "model.gguf") + fs::file_size(folder / "mmproj.gguf")) / 1e9,
                seconds_since(t0));

    for (int threads : thread_counts) {
        Figures ours, tool;
        for (int round = 0; round < k_rounds; ++round) {
            // A fresh load at this count (the projector takes its threads
            // when it is made), then its first picture.
            set_compute_threads(threads);
            local_ai::TextEngineService service;
            local_ocr::OcrRunTimes times;
            if (auto r = local_ocr::recognize_llama_ocr(service, "bench", folder, picture, "ocr", k_budget, &times); !r)
                die(r.error());
            service.unload_if([](const std::string&) { return true; });
            const Figures o = ours_figures(times);
            keep_best(ours, o);
            if (o.tokens > 0)
                keep_best(tool, cli_run(folder / "model.gguf", folder / "mmproj.gguf", picture_file, o.tokens, threads));
        }
        print_figures("vision ocr", threads, ours, tool);
    }
}

void bench_transformer_ocr(const fs::path& dir, const fs::path& picture_file, const std::vector<std::uint8_t>& picture,
                           const std::vector<int>& thread_counts) {
    const fs::path folder = dir / "paddle";
    fs::create_directories(folder);
    fixtures::TinyPaddleOptions o;
    o.hidden_size = 1024;
    o.intermediate_size = 3072;
    o.num_hidden_layers = 18;
    o.num_attention_heads = 16;
    o.num_key_value_heads = 2;
    o.vision_hidden_size = 1152;
    o.vision_intermediate_size = 4304;
    o.vision_layers = 27;
    o.vision_heads = 16;
    o.position_grid = 27;
    o.extra_vocab = 103'000;
    auto t0 = Clock::now();
    if (auto s = fixtures::write_tiny_paddle_ocr(folder, o); !s) die(s.error());
    std::printf("paddle folder: %.2f GB written in %.1f s\n",
                static_cast<double>(fs::file_size(folder / "model.safetensors")) / 1e9, seconds_since(t0));

    // Load: the in-memory conversion (the projector's temporary included).
    t0 = Clock::now();
    auto engine = local_ocr::load_ocr_engine("bench", folder, dir / "cache");
    if (!engine) die(engine.error());
    const double convert_s = seconds_since(t0);

    // The GGUFs that conversion gives, saved once, loaded the plain way.
    const fs::path model_gguf = dir / "paddle-model.gguf", projector_gguf = dir / "paddle-mmproj.gguf";
    llama_model_save_to_file(engine->model.get(), model_gguf.c_str());
    auto weights = ml::SafetensorsFile::open(folder / "model.safetensors");
    if (!weights) die(weights.error());
    { FILE* touch = std::fopen(projector_gguf.c_str(), "wb"); if (touch) std::fclose(touch); }
    if (auto s = local_ocr::write_paddle_projector(engine->config, *weights, projector_gguf); !s) die(s.error());

    engine = fail("released");

    t0 = Clock::now();
    llama_model_params params = llama_model_default_params();
    params.n_gpu_layers = 0;
    llama_model* model = llama_model_load_from_file(model_gguf.c_str(), params);
    if (!model) die("cannot load the saved model");
    mtmd_context_params mparams = mtmd_context_params_default();
    mparams.n_threads = compute_threads();
    mparams.use_gpu = false;
    mparams.print_timings = false;
    mtmd_context* vision = mtmd_init_from_file(projector_gguf.c_str(), model, mparams);
    if (!vision) die("cannot load the saved projector");
    const double gguf_s = seconds_since(t0);
    mtmd_free(vision);
    llama_model_free(model);
    std::printf("paddle load, in-memory conversion: %.2f s\npaddle load, saved GGUFs: %.2f s\n", convert_s, gguf_s);
    bench::print_time_ratio("paddle load, in-memory conversion vs the saved GGUFs", convert_s, gguf_s, "s");

    for (int threads : thread_counts) {
        Figures ours, tool;
        for (int round = 0; round < k_rounds; ++round) {
            // A fresh load at this count (the vision encoder takes its
            // threads when it is made), then its first picture.
            set_compute_threads(threads);
            local_ocr::OcrRunTimes times;
            {
                auto loaded = local_ocr::load_ocr_engine("bench", folder, dir / "cache");
                if (!loaded) die(loaded.error());
                if (auto r = local_ocr::recognize_ocr_engine(*loaded, picture, "ocr", k_budget, &times); !r)
                    die(r.error());
            }
            const Figures o = ours_figures(times);
            keep_best(ours, o);
            if (o.tokens > 0) keep_best(tool, cli_run(model_gguf, projector_gguf, picture_file, o.tokens, threads));
        }
        print_figures("transformer ocr", threads, ours, tool);
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<int> thread_counts;
    for (int i = 1; i < argc; ++i) thread_counts.push_back(std::max(1, std::atoi(argv[i])));
    if (thread_counts.empty()) thread_counts = {2, 4, compute_threads()};
    std::string tmpl = (fs::temp_directory_path() / "quill-ocr-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) die("mkdtemp failed");
    const fs::path dir = tmpl;
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::printf("budget: %u tokens, rounds: %d\n", k_budget, k_rounds);
    const auto picture = picture_png(448, 448);
    write_bytes(dir / "picture.png", picture);
    const char* set = std::getenv("QUILLMARK_OCR_BENCH_ONLY");
    const char* only = set && *set ? set : nullptr;
    if (!only || std::string(only) == "vision") bench_vision_ocr(dir, dir / "picture.png", picture, thread_counts);
    fs::remove_all(dir / "hunyuan");
    if (!only || std::string(only) == "transformer")
        bench_transformer_ocr(dir, dir / "picture.png", picture, thread_counts);
    fs::remove_all(dir);
    return 0;
}
