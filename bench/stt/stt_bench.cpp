// stt_bench <work folder> <threads>...
// The speech engine on a random model of the published "small" shape in
// F16 (d_model 768, 12 + 12 layers, 80 bins, the published vocabulary):
// load time, then for each thread count the log-mel, the encoder, the
// decoder per token and the real-time factor of a 30 s window with the full
// step budget (max_target_positions / 2 tokens, no early stop). It also
// saves the whisper.cpp model our loader streams (model.bin) and a 30 s WAV
// (audio.wav) for the whisper-cli baseline that run.sh times beside it.
// The decoder is timed over its first 48 single-token steps; the real-time
// factor counts mel + encoder + the full budget of steps at that rate.
#include <algorithm>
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

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return fail("usage: stt_bench <work folder> <threads>...");
    std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each figure as soon as it is measured
    const fs::path work = argv[1];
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

    auto t0 = Clock::now();
    auto engine = quill::local_stt::load_stt_engine(folder, "small");
    if (!engine) return fail(engine.error());
    std::printf("load: %.0f ms\n", ms_since(t0));

    {  // the baseline's inputs: the stream our loader feeds whisper.cpp, and the audio
        auto config = quill::local_stt::parse_whisper_config(std::string(std::istreambuf_iterator<char>(
            *std::make_unique<std::ifstream>(folder / "config.json")), {}));
        auto weights = quill::ml::SafetensorsFile::open(folder / "model.safetensors");
        auto filters = quill::local_stt::mel_filter_bank(80);
        if (!config || !weights) return fail("reopen the model");
        auto stream = quill::local_stt::WhisperModelStream::plan(*config, engine->tokenizer, *filters, *weights);
        if (!stream) return fail(stream.error());
        const auto bytes = stream->read_all();
        std::ofstream(work / "model.bin", std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        const auto audio = audio_30s();
        auto wav = quill::ml::write_wav_f32_mono(audio, 16000);
        if (!wav) return fail(wav.error());
        std::ofstream(work / "audio.wav", std::ios::binary)
            .write(reinterpret_cast<const char*>(wav->data()), static_cast<std::streamsize>(wav->size()));
    }

    whisper_context* ctx = engine->model.get();
    const std::vector<float> audio = audio_30s();
    const int steps = engine->config.max_target_positions / 2;
    // Each step costs about the same with the cache; the per-token figure is
    // taken over the first steps and the 30 s figure counts the full budget.
    const int timed_steps = std::min(steps - 1, 48);
    whisper_token prompt[4];
    const char* const prompt_names[4] = {"<|startoftranscript|>", "<|en|>", "<|transcribe|>", "<|notimestamps|>"};
    for (int i = 0; i < 4; ++i) {
        auto id = quill::local_stt::whisper_token_id(engine->tokenizer, prompt_names[i]);
        if (!id) return fail(id.error());
        prompt[i] = static_cast<whisper_token>(*id);
    }
    for (int i = 2; i < argc; ++i) {
        const int threads = std::atoi(argv[i]);
        // One warm-up pass, then the timed one.
        double mel_ms = 0, enc_ms = 0, dec_ms = 0;
        for (int pass = 0; pass < 2; ++pass) {
            auto t = Clock::now();
            if (whisper_pcm_to_mel(ctx, audio.data(), static_cast<int>(audio.size()), threads) != 0) return fail("mel");
            mel_ms = ms_since(t);
            t = Clock::now();
            if (whisper_encode(ctx, 0, threads) != 0) return fail("encode");
            enc_ms = ms_since(t);
            if (whisper_decode(ctx, prompt, 4, 0, threads) != 0) return fail("decode");
            whisper_token next = prompt[3];
            t = Clock::now();
            for (int s = 0; s < timed_steps; ++s) {
                const float* logits = whisper_get_logits(ctx);
                const int n_vocab = whisper_n_vocab(ctx);
                int best = 0;
                for (int v = 1; v < n_vocab; ++v)
                    if (logits[v] > logits[best]) best = v;
                next = best;
                if (whisper_decode(ctx, &next, 1, 4 + s, threads) != 0) return fail("decode step");
            }
            dec_ms = ms_since(t) / timed_steps;
        }
        const double total_ms = mel_ms + enc_ms + dec_ms * steps;
        std::printf("ours threads %d: mel %.1f ms, encoder %.1f ms, decoder %.2f ms/token, 30 s with %d steps %.0f ms, "
                    "real-time factor %.3f\n",
                    threads, mel_ms, enc_ms, dec_ms, steps, total_ms, total_ms / 30000.0);
        std::printf("ours_t%d_encoder_ms %.1f\nours_t%d_decode_ms_per_token %.2f\nours_t%d_mel_ms %.1f\nours_t%d_rtf %.4f\n",
                    threads, enc_ms, threads, dec_ms, threads, mel_ms, threads, total_ms / 30000.0);
    }
    return 0;
}
