// The OCR engines on random models of real shape, against llama-mtmd-cli
// from the same llama.cpp tree on the same files and thread count:
//   - the vision OCR on a HunyuanOCR-sized pair (hunyuan_vl + hunyuanvl):
//     picture encode ms and tokens/s;
//   - the transformer OCR on a PaddleOCR-VL-sized folder: the load of the
//     in-memory conversion against loading the GGUFs that conversion saves,
//     then picture encode ms and tokens/s against llama-mtmd-cli on them.
// Our encode figure is the run at a 16-token budget less 16 tokens at our
// measured rate; both rates come from the wall times of a 16- and an
// 80-token budget; the tool's encode figure is its own "encoding done" line. The files
// live in a temporary folder that is removed at the end.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "bench_support.hpp"
#include "llama.h"
#include "local_ai/text_engine.hpp"
#include "local_ai/text_engine_service.hpp"
#include "local_ocr/llama_ocr.hpp"
#include "local_ocr/ocr_engine.hpp"
#include "core/compute_threads.hpp"
#include "local_ocr/paddle_config.hpp"
#include "local_ocr/paddle_convert.hpp"
#include "ml/picture.hpp"
#include "ml/safetensors.hpp"
#include "mtmd.h"
#include "tiny_gguf.hpp"
#include "tiny_paddle_ocr.hpp"
#include "tiny_vision_ocr.hpp"

namespace fs = std::filesystem;
using namespace quill;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int k_threads = 4;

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

struct CliFigures {
    double encode_ms = 0, tokens_per_s = 0;
};

// One run of llama-mtmd-cli: its wall time and its picture-encode line.
std::pair<double, double> cli_run(const fs::path& model, const fs::path& projector, const fs::path& picture,
                                  int n_predict) {
    const auto start = Clock::now();
    const std::string out = bench::run_capture({QUILL_MTMD_CLI, "-m", model.string(), "--mmproj", projector.string(), "--image",
                                        picture.string(), "-p", "OCR:", "-n", std::to_string(n_predict), "--temp",
                                        "0", "-t", std::to_string(k_threads), "-c", "4096", "--no-warmup",
                                        "--chat-template", "chatml", "--ignore-eos"},
                                                /*with_stderr=*/true);
    const double wall = seconds_since(start);
    // The tool's own figure: "batch encoding done in <n> ms".
    double encode_ms = 0;
    constexpr std::string_view k_encoded = "batch encoding done in ";
    if (const auto at = out.find(k_encoded); at != std::string::npos)
        encode_ms = std::strtod(out.c_str() + at + k_encoded.size(), nullptr);
    else
        std::fprintf(stderr, "ocr_bench: llama-mtmd-cli said:\n%s\n", out.c_str());
    return {wall, encode_ms};
}

// The tool prints no decode rate for pictures: it comes from the wall
// times of two runs that differ in their token budget only.
CliFigures run_cli(const fs::path& model, const fs::path& projector, const fs::path& picture) {
    const auto [short_wall, encode_short] = cli_run(model, projector, picture, 16);
    const auto [long_wall, encode_long] = cli_run(model, projector, picture, 80);
    CliFigures f;
    f.encode_ms = std::min(encode_short, encode_long);
    f.tokens_per_s = 64.0 / std::max(long_wall - short_wall, 1e-6);
    return f;
}

void print_pair(const char* what, double ours, double theirs, const char* unit, bool higher_better) {
    std::printf("%s ours: %.1f %s\n%s llama-mtmd-cli: %.1f %s\n", what, ours, unit, what, theirs, unit);
    if (ours > 0 && theirs > 0)
        std::printf("%s ratio: %.2f (%s)\n", what, higher_better ? ours / theirs : theirs / ours,
                    "above 1: ours is faster");
}

void bench_vision_ocr(const fs::path& dir, const fs::path& picture_file, const std::vector<std::uint8_t>& picture) {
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

    local_ai::TextEngineService service;
    // A first run loads the model and the projector.
    auto warm = local_ocr::recognize_llama_ocr(service, "bench", folder, picture, "ocr", 16);
    if (!warm) die(warm.error());
    t0 = Clock::now();
    if (auto r = local_ocr::recognize_llama_ocr(service, "bench", folder, picture, "ocr", 16); !r) die(r.error());
    const double short_run = seconds_since(t0);
    t0 = Clock::now();
    if (auto r = local_ocr::recognize_llama_ocr(service, "bench", folder, picture, "ocr", 80); !r) die(r.error());
    const double long_run = seconds_since(t0);
    const double tps = 64.0 / std::max(long_run - short_run, 1e-6);
    const double encode_ms = (short_run - 16.0 / tps) * 1000.0;
    service.unload_if([](const std::string&) { return true; });

    const CliFigures cli = run_cli(folder / "model.gguf", folder / "mmproj.gguf", picture_file);
    print_pair("vision ocr picture encode", encode_ms, cli.encode_ms, "ms", false);
    print_pair("vision ocr decode", tps, cli.tokens_per_s, "tokens/s", true);
}

void bench_transformer_ocr(const fs::path& dir, const fs::path& picture_file, const std::vector<std::uint8_t>& picture) {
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

    auto recognize = [&](std::uint32_t budget) {
        const auto start = Clock::now();
        if (auto r = local_ocr::recognize_ocr_engine(*engine, picture, "ocr", budget); !r) die(r.error());
        return seconds_since(start);
    };
    (void)recognize(16);
    const double short_run = recognize(16), long_run = recognize(80);
    const double tps = 64.0 / std::max(long_run - short_run, 1e-6);
    const double encode_ms = (short_run - 16.0 / tps) * 1000.0;
    engine = fail("released");

    t0 = Clock::now();
    llama_model_params params = llama_model_default_params();
    params.n_gpu_layers = 0;
    llama_model* model = llama_model_load_from_file(model_gguf.c_str(), params);
    if (!model) die("cannot load the saved model");
    mtmd_context_params mparams = mtmd_context_params_default();
    mparams.n_threads = k_threads;
    mparams.use_gpu = false;
    mparams.print_timings = false;
    mtmd_context* vision = mtmd_init_from_file(projector_gguf.c_str(), model, mparams);
    if (!vision) die("cannot load the saved projector");
    const double gguf_s = seconds_since(t0);
    mtmd_free(vision);
    llama_model_free(model);

    std::printf("paddle load, in-memory conversion: %.2f s\npaddle load, saved GGUFs: %.2f s\n", convert_s, gguf_s);
    std::printf("paddle load ratio: %.2f (conversion time over GGUF load time)\n", convert_s / gguf_s);
    const CliFigures cli = run_cli(model_gguf, projector_gguf, picture_file);
    print_pair("transformer ocr picture encode", encode_ms, cli.encode_ms, "ms", false);
    print_pair("transformer ocr decode", tps, cli.tokens_per_s, "tokens/s", true);
}

}  // namespace

int main() {
    set_compute_threads(k_threads);
    std::string tmpl = (fs::temp_directory_path() / "quill-ocr-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) die("mkdtemp failed");
    const fs::path dir = tmpl;
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::printf("threads: %d\nload average at start: %.1f\n", k_threads, bench::load_average());
    const auto picture = picture_png(448, 448);
    write_bytes(dir / "picture.png", picture);
    const char* set = std::getenv("QUILLMARK_OCR_BENCH_ONLY");
    const char* only = set && *set ? set : nullptr;
    if (!only || std::string(only) == "vision") bench_vision_ocr(dir, dir / "picture.png", picture);
    fs::remove_all(dir / "hunyuan");
    if (!only || std::string(only) == "transformer") bench_transformer_ocr(dir, dir / "picture.png", picture);
    std::printf("load average at end: %.1f\n", bench::load_average());
    fs::remove_all(dir);
    return 0;
}
