// tts_bench <work folder> <tokenizer.json> [--tiny] <threads>...
// The speech synthesizer on a random model of the published mini shape in
// F32 (a T5-large encoder, 24 decoder layers of 1024 over 9 codebooks, the
// 44.1 kHz codec): load time, then for each thread count the encoder on the
// default description, the decoder per step (through its cache, after the
// prompt), the codec per second of audio and the real-time factor of 10 s
// of speech (encoder + 10 s worth of frames plus the codebooks' delay in
// steps + the codec on 10 s), each from the measured rates; the first
// step (encoder, cross-attention keys and the prompt) is timed on its own. It writes the
// token ids and codes it used (inputs.json) for the PyTorch baseline that
// run.sh times beside it on the same weights. --tiny uses the tests' tiny
// shape instead, to check the run on a small machine.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "local_tts/speak_request.hpp"
#include "local_tts/tts_engine.hpp"
#include "tiny_parler.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

int fail(const std::string& what) {
    std::fprintf(stderr, "tts_bench: %s\n", what.c_str());
    return 1;
}

std::string json_list(const std::vector<std::int32_t>& v) {
    std::string s = "[";
    for (std::size_t i = 0; i < v.size(); ++i) s += (i ? "," : "") + std::to_string(v[i]);
    return s + "]";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) return fail("usage: tts_bench <work folder> <tokenizer.json> [--tiny] <threads>...");
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const fs::path work = argv[1];
    const bool tiny = std::string(argv[3]) == "--tiny";
    const int first_threads = tiny ? 4 : 3;
    if (argc <= first_threads) return fail("no thread counts");
    const fs::path folder = work / "mini";
    const auto options = tiny ? quill::fixtures::TinyParlerOptions{} : quill::fixtures::published_mini_options();
    if (auto r = quill::fixtures::write_tiny_parler(folder, argv[2], options); !r) return fail(r.error());
    std::printf("model: %s shape, F32, %.1f MB of safetensors\n", tiny ? "tiny" : "mini",
                fs::file_size(folder / "model.safetensors") / 1e6);

    auto t0 = Clock::now();
    auto engine = quill::local_tts::load_tts_engine(folder, "mini");
    if (!engine) return fail(engine.error());
    std::printf("load: %.0f ms\n", ms_since(t0));
    quill::local_tts::ParlerModel& model = *engine->model;
    const auto& cfg = engine->config;

    auto description = quill::local_tts::encode_text_tokens(engine->tokenizer, quill::local_tts::k_default_description);
    auto prompt = quill::local_tts::encode_text_tokens(engine->tokenizer, "INT. HARBOUR - NIGHT. The boat drifts in.");
    if (!description || !prompt) return fail("tokenize");

    const int cb = cfg.decoder.num_codebooks;
    constexpr int k_steps = 17;
    quill::local_tts::CodeTable inputs{cb, k_steps, {}};
    for (int c = 0; c < cb; ++c)
        for (int t = 0; t < k_steps; ++t)
            inputs.codes.push_back(t <= c ? cfg.decoder_start_token_id : (c * 131 + t * 17) % cfg.audio_encoder.codebook_size);
    quill::local_tts::CodeTable first{cb, 1, {}};
    for (int c = 0; c < cb; ++c) first.codes.push_back(cfg.decoder_start_token_id);

    int hop = 1;
    for (int r : cfg.audio_encoder.upsampling_ratios) hop *= r;
    const double frames_per_second = static_cast<double>(cfg.audio_encoder.sampling_rate) / hop;
    const int second_frames = static_cast<int>(std::ceil(frames_per_second));
    quill::local_tts::CodeTable second{cb, second_frames, {}};
    for (int c = 0; c < cb; ++c)
        for (int f = 0; f < second_frames; ++f) second.codes.push_back((c * 37 + f * 11) % cfg.audio_encoder.codebook_size);
    {
        std::ofstream out(work / "inputs.json");
        out << "{\"description\":" << json_list(description->ids) << ",\"prompt\":" << json_list(prompt->ids)
            << ",\"steps\":" << k_steps << ",\"inputs\":" << json_list(inputs.codes) << ",\"frames\":" << second_frames
            << ",\"codes\":" << json_list(second.codes) << "}\n";
    }
    std::printf("description: %zu tokens, prompt: %zu tokens\n", description->ids.size(), prompt->ids.size());

    for (int a = first_threads; a < argc; ++a) {
        const int threads = std::stoi(argv[a]);
        auto e0 = Clock::now();
        for (int i = 0; i < 3; ++i)
            if (!model.encode(description->ids, threads)) return fail("encode");
        const double enc_ms = ms_since(e0) / 3;

        auto s0 = Clock::now();
        if (auto r = model.trace_logits(prompt->ids, description->ids, first, threads); !r) return fail(r.error());
        const double one_ms = ms_since(s0);
        auto s1 = Clock::now();
        if (auto r = model.trace_logits(prompt->ids, description->ids, inputs, threads); !r) return fail(r.error());
        const double all_ms = ms_since(s1);
        const double step_ms = (all_ms - one_ms) / (k_steps - 1);

        auto c0 = Clock::now();
        auto samples = model.decode_codes(second, threads);
        if (!samples) return fail(samples.error());
        const double codec_ms = ms_since(c0) * frames_per_second / second_frames;

        const double frames_10s = std::ceil(10 * frames_per_second);
        // The first step includes the encoder and the prompt.
        const double total_ms = one_ms + (frames_10s + cb - 2) * step_ms + 10 * codec_ms;
        std::printf("ours threads %d: encoder %.1f ms, decoder %.2f ms/step (first step with the prompt %.1f ms), "
                    "codec %.1f ms per second of audio, 10 s of speech %.0f ms, real-time factor %.3f\n",
                    threads, enc_ms, step_ms, one_ms, codec_ms, total_ms, total_ms / 10000.0);
        std::printf("ours_t%d_encoder_ms %.3f\nours_t%d_step_ms %.3f\nours_t%d_first_ms %.3f\nours_t%d_codec_ms %.3f\n"
                    "ours_t%d_rtf %.4f\n",
                    threads, enc_ms, threads, step_ms, threads, one_ms, threads, codec_ms, threads, total_ms / 10000.0);
    }
    return 0;
}
