// stt_bench write <work folder>
// stt_bench time <work folder> <threads> <steps>
// stt_bench features
// The speech engine on a random model of the published "small" shape in
// F16 (d_model 768, 12 + 12 layers, 80 bins, the published vocabulary).
//
// write: makes the model folder our loader reads, the whisper.cpp model it
// streams (model.bin) and a 30 s WAV (audio.wav), for run.sh, which times
// whisper-cli beside this on the same files.
//
// time: in this fresh process, loads the engine, then runs one window the
// way whisper-cli runs its one window (-nt): the log-mel, one encode, the
// 4-token prompt, then `steps` single-token decodes at positions 4 on (the
// count whisper-cli decoded), each timed by whisper.cpp's own counters,
// as whisper-cli's figures are. Nothing runs before the window, as nothing
// does in whisper-cli: both sides time the first window of a process.
//
// features: prints whisper.cpp's system-info line as whisper-cli prints it
// (ggml's backends and their build features), for run.sh to check that the
// cli's ggml is built as the one linked here.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <numbers>
#include <string>
#include <vector>

#include "local_stt/mel_filters.hpp"
#include "local_stt/stt_engine.hpp"
#include "local_stt/whisper_stream.hpp"
#include "ml/safetensors.hpp"
#include "ml/wav.hpp"
#include "tiny_whisper.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

std::vector<float> audio_30s() {
    std::vector<float> out(quill::local_stt::k_window_samples);
    for (std::size_t n = 0; n < out.size(); ++n) {
        const double t = static_cast<double>(n) / 16000.0;
        out[n] = static_cast<float>(0.4 * std::sin(2 * std::numbers::pi * (220.0 + 40.0 * std::sin(t)) * t));
    }
    return out;
}

int fail(const std::string& what) {
    std::fprintf(stderr, "stt_bench: %s\n", what.c_str());
    return 1;
}

int write(const fs::path& work) {
    quill::fixtures::TinyWhisperOptions o;
    o.d_model = 768;
    o.encoder_layers = o.decoder_layers = 12;
    o.heads = 12;
    o.max_target_positions = 448;
    o.published_vocab = true;
    o.dtype = quill::fixtures::WhisperDtype::f16;
    const fs::path folder = work / "small-f16";
    if (auto r = quill::fixtures::write_tiny_whisper(folder, o); !r) return fail(r.error());
    std::printf("model: small shape, F16, %.1f MB of safetensors\n", fs::file_size(folder / "model.safetensors") / 1e6);
    auto engine = quill::local_stt::load_stt_engine(folder, "small");
    if (!engine) return fail(engine.error());
    auto config = quill::local_stt::parse_whisper_config(
        std::string(std::istreambuf_iterator<char>(*std::make_unique<std::ifstream>(folder / "config.json")), {}));
    auto weights = quill::ml::SafetensorsFile::open(folder / "model.safetensors");
    auto filters = quill::local_stt::mel_filter_bank(80);
    if (!config || !weights) return fail("reopen the model");
    auto stream = quill::local_stt::WhisperModelStream::plan(*config, engine->tokenizer, *filters, *weights);
    if (!stream) return fail(stream.error());
    const auto bytes = stream->read_all();
    std::ofstream(work / "model.bin", std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    auto wav = quill::ml::write_wav_f32_mono(audio_30s(), 16000);
    if (!wav) return fail(wav.error());
    std::ofstream(work / "audio.wav", std::ios::binary)
        .write(reinterpret_cast<const char*>(wav->data()), static_cast<std::streamsize>(wav->size()));
    return 0;
}

int time_window(const fs::path& work, int threads, int steps) {
    auto t0 = Clock::now();
    auto engine = quill::local_stt::load_stt_engine(work / "small-f16", "small");
    if (!engine) return fail(engine.error());
    const double load_ms = ms_since(t0);
    whisper_context* ctx = engine->model.get();
    whisper_token prompt[4];
    const char* const prompt_names[4] = {"<|startoftranscript|>", "<|en|>", "<|transcribe|>", "<|notimestamps|>"};
    for (int i = 0; i < 4; ++i) {
        auto id = quill::local_stt::whisper_token_id(engine->tokenizer, prompt_names[i]);
        if (!id) return fail(id.error());
        prompt[i] = static_cast<whisper_token>(*id);
    }
    const std::vector<float> audio = audio_30s();
    whisper_reset_timings(ctx);
    auto t = Clock::now();
    if (whisper_pcm_to_mel(ctx, audio.data(), static_cast<int>(audio.size()), threads) != 0) return fail("mel");
    const double mel_ms = ms_since(t);
    if (whisper_encode(ctx, 0, threads) != 0) return fail("encode");
    if (whisper_decode(ctx, prompt, 4, 0, threads) != 0) return fail("decode");
    const int n_vocab = whisper_n_vocab(ctx);
    for (int s = 0; s < steps; ++s) {
        const float* logits = whisper_get_logits(ctx);
        whisper_token next = 0;
        for (int v = 1; v < n_vocab; ++v)
            if (logits[v] > logits[next]) next = v;
        if (whisper_decode(ctx, &next, 1, 4 + s, threads) != 0) return fail("decode step");
    }
    // whisper.cpp's per-run figures: one encode, `steps` single-token decodes.
    whisper_timings* timings = whisper_get_timings(ctx);
    if (!timings) return fail("no timings");
    const double encode_ms = timings->encode_ms, decode_ms = timings->decode_ms;
    delete timings;
    std::printf("ours_t%d_load_ms %.1f\nours_t%d_mel_ms %.2f\nours_t%d_encode_ms %.2f\nours_t%d_decode_ms %.3f\n"
                "ours_t%d_steps %d\n",
                threads, load_ms, threads, mel_ms, threads, encode_ms, threads, decode_ms, threads, steps);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "write" && argc == 3) return write(argv[2]);
    if (mode == "time" && argc == 5) return time_window(argv[2], std::atoi(argv[3]), std::atoi(argv[4]));
    if (mode == "features" && argc == 2) return std::printf("system_info: %s\n", whisper_print_system_info()) < 0;
    return fail(
        "usage: stt_bench write <work folder> | stt_bench time <work folder> <threads> <steps> | stt_bench features");
}
