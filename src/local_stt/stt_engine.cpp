/*
 * Loads a Whisper model from its folder and turns audio into text with greedy decoding.
 * load_stt_engine reads the configuration, tokenizer, mel filters and weights, streams them to
 * whisper.cpp in its own format and returns an SttEngine that owns the context. transcribe_samples
 * runs trace_transcription, which computes the mel spectrogram, encodes it and picks one token per
 * step, then decodes the tokens to trimmed text. Each run overwrites the mel, encoder and decoder
 * state inside the context, so two runs must not share an engine at once.
 */
#include "local_stt/stt_engine.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

#include "core/compute_threads.hpp"
#include "core/io_result.hpp"
#include "local_ai/llama_support.hpp"
#include "local_stt/mel_filters.hpp"
#include "local_stt/whisper_stream.hpp"
#include "ml/safetensors.hpp"

namespace quill::local_stt {
namespace {

namespace fs = std::filesystem;
using local_ai::llama_support::ErrorCapture;

constexpr std::size_t k_prompt_tokens = 4;

// whisper.cpp's log callback is global to the process, so it is set once however many models are
// loaded, and before the first load logs anything.
void route_whisper_log() {
    static std::once_flag once;
    std::call_once(once, [] {
        local_ai::llama_support::route_log();
        whisper_log_set(local_ai::llama_support::log_forwarder(), nullptr);
    });
}

Result<std::string> read_whole_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return fail(errno_message());
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) return fail(errno_message());
    return std::move(text).str();
}

std::string trim(std::string_view s) {
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    return std::string(s);
}

// The strict comparison keeps the lowest id on a tie: logits 1, 3, 3 give 1.
std::uint32_t argmax(const float* logits, int n) {
    int best = 0;
    for (int i = 1; i < n; ++i)
        if (logits[i] > logits[best]) best = i;
    return static_cast<std::uint32_t>(best);
}

}  // namespace

Result<SttEngine> load_stt_engine(const fs::path& folder, std::string_view id) {
    route_whisper_log();
    auto config_text = read_whole_file(folder / "config.json");
    if (!config_text) return fail("read config.json: " + config_text.error());
    auto config = parse_whisper_config(*config_text);
    if (!config) return fail("parse config.json: " + config.error());
    auto tokenizer = ml::Tokenizer::load(folder / "tokenizer.json");
    if (!tokenizer) return fail("load tokenizer.json: " + tokenizer.error());
    auto filters = mel_filter_bank(config->num_mel_bins);
    if (!filters) return fail("unsupported num_mel_bins: " + std::to_string(config->num_mel_bins));
    auto weights = ml::SafetensorsFile::open(folder / "model.safetensors");
    if (!weights) return fail("map safetensors: " + weights.error());
    // The stream reads from `weights` while whisper.cpp loads; `weights` is declared first and so
    // is destroyed after it.
    auto stream = WhisperModelStream::plan(*config, *tokenizer, *filters, *weights);
    if (!stream) return fail("load whisper: " + stream.error());

    whisper_context_params params = whisper_context_default_params();
    params.use_gpu = false;
    // Off: the CPU flash-attention kernel sums float16 values in float16,
    // which over 1,500 audio positions moves the logits by several percent.
    params.flash_attn = false;
    ErrorCapture capture;
    whisper_model_loader loader = stream->loader();
    WhisperPtr model(whisper_init_with_params(&loader, params));
    // Checked before the null test: a failed weight read ends the stream early, and this message
    // names the tensor where whisper.cpp would only see missing data.
    if (!stream->error().empty()) return fail("load whisper: " + stream->error());
    if (!model) return fail("load whisper: " + capture.text("whisper.cpp refused the model"));
    return SttEngine{std::string(id), std::move(*config), std::move(*tokenizer), std::move(model), compute_threads()};
}

Result<std::uint32_t> whisper_token_id(const ml::Tokenizer& tokenizer, std::string_view token) {
    if (auto id = tokenizer.token_to_id(token)) return *id;
    return fail("tokenizer is missing token " + std::string(token));
}

Result<TranscriptionTrace> trace_transcription(SttEngine& engine, std::span<const float> samples,
                                               std::string_view language, std::span<const float> mel) {
    whisper_context* ctx = engine.model.get();
    ErrorCapture capture;
    // The window is exactly 480,000 samples: 5 s of audio (80,000) gets 400,000 zeros, and
    // anything past 30 s is dropped.
    std::vector<float> window(samples.begin(), samples.begin() + std::min(samples.size(), k_window_samples));
    window.resize(k_window_samples, 0.0f);
    if (mel.empty()) {
        if (whisper_pcm_to_mel(ctx, window.data(), static_cast<int>(window.size()), engine.threads) != 0)
            return fail("mel tensor: " + capture.text("the log-mel spectrogram failed"));
    } else {
        const int bins = engine.config.num_mel_bins;
        // Frames come from the size: 240,000 values over 80 bins make 3,000.
        if (whisper_set_mel(ctx, mel.data(), static_cast<int>(mel.size() / bins), bins) != 0)
            return fail("mel tensor: " + capture.text("the log-mel spectrogram was refused"));
    }
    if (whisper_encode(ctx, 0, engine.threads) != 0) return fail("encoder: " + capture.text("the encoder failed"));

    std::vector<whisper_token> tokens;
    const std::string language_token = "<|" + std::string(language) + "|>";
    const int n_vocab = whisper_n_vocab(ctx);
    std::uint32_t eot = 0;
    // The language sits last in this list, so it ends up last in `tokens`, and the rotation below
    // moves it to second place. The end token is kept apart as the stop mark, not fed as prompt.
    for (std::string_view name : {std::string_view("<|startoftranscript|>"), std::string_view("<|endoftext|>"),
                                  std::string_view("<|transcribe|>"), std::string_view("<|notimestamps|>"),
                                  std::string_view(language_token)}) {
        auto id = whisper_token_id(engine.tokenizer, name);
        if (!id) return fail(std::move(id.error()));
        // The decoder looks its input up by row: an id past them is no token of this model.
        if (*id >= static_cast<std::uint32_t>(n_vocab))
            return fail("the tokenizer's " + std::string(name) + " (id " + std::to_string(*id) +
                        ") does not fit vocab_size " + std::to_string(n_vocab));
        if (name == "<|endoftext|>") eot = *id;
        else tokens.push_back(static_cast<whisper_token>(*id));
    }
    // [start of transcript, language, transcribe, no timestamps]
    std::rotate(tokens.begin() + 1, tokens.end() - 1, tokens.end());

    TranscriptionTrace trace;
    // Half the decoder's positions: 448 allows 224 new tokens, which with the 4 prompt tokens stay
    // within the decoder's context. Running out of steps is not an error; reached_end stays false.
    const int steps = engine.config.max_target_positions / 2;
    std::size_t fed = 0;  // tokens already in the decoder's cache
    for (int step = 0; step < steps; ++step) {
        // Only the new tokens are fed: the cache holds the rest, which gives
        // the logits a full re-run of all tokens would give.
        const int n_new = static_cast<int>(tokens.size() - fed);
        if (whisper_decode(ctx, tokens.data() + fed, n_new, static_cast<int>(fed), engine.threads) != 0)
            return fail("decoder: " + capture.text("the decoder failed"));
        fed = tokens.size();
        const float* logits = whisper_get_logits(ctx);
        if (!logits) return fail("argmax: no logits");
        // There is one row of logits per token fed, and the last predicts what follows. The first
        // step feeds 4, so it skips 3 rows; later steps feed 1 and skip none.
        logits += static_cast<std::size_t>(n_new - 1) * n_vocab;
        // Copied, because the next decode overwrites the context's buffer.
        if (step == 0) trace.first_logits.assign(logits, logits + n_vocab);
        const std::uint32_t next = argmax(logits, n_vocab);
        // Leaves before the push, so the end token reaches neither the trace nor the text.
        if (next == eot) {
            trace.reached_end = true;
            break;
        }
        tokens.push_back(static_cast<whisper_token>(next));
        trace.tokens.push_back(next);
    }
    return trace;
}

Result<std::string> transcribe_samples(SttEngine& engine, std::span<const float> samples, std::string_view language) {
    auto trace = trace_transcription(engine, samples, language);
    if (!trace) return fail(std::move(trace.error()));
    // Whisper's word tokens usually carry a leading space, hence the trim.
    return trim(engine.tokenizer.decode(trace->tokens, true));
}

}  // namespace quill::local_stt
