/*
 * Loads a speech engine from a model folder and turns text plus a voice description into the bytes
 * of a WAV file. Loading and synthesis are both chains that stop at the first failure, usually
 * with a prefix naming the step. Synthesis goes from tokens to audio codes, then to samples, then
 * to WAV, using the tokenizer, model and config that loading put together in one TtsEngine.
 */
#include "local_tts/tts_engine.hpp"

#include <algorithm>
#include <fstream>
#include <cstring>
#include <string>

#include "core/compute_threads.hpp"
#include "core/io_result.hpp"
#include "local_tts/code_sampler.hpp"
#include "ml/safetensors.hpp"
#include "ml/wav.hpp"

namespace quill::local_tts {
namespace {

namespace fs = std::filesystem;

Result<std::string> read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return fail(errno_message());
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return fail(errno_message());
    return text;
}

std::string too_long_text() {
    return "the text is too long to speak (at most " + std::to_string(k_max_text_tokens) + " tokens)";
}

std::string too_long_description() {
    return "the voice description is too long (at most " + std::to_string(k_max_description_tokens) + " tokens)";
}

}  // namespace

Result<TtsEngine> load_tts_engine(const fs::path& folder, std::string_view id) {
    auto text = read_text(folder / "config.json");
    if (!text) return fail("read config.json: " + text.error());
    // The config is parsed before the weights are opened because ParlerModel::build needs both.
    auto config = parse_parler_config(*text);
    if (!config) return fail("parse config.json: " + config.error());
    auto tokenizer = ml::Tokenizer::load(folder / "tokenizer.json");
    if (!tokenizer) return fail("load tokenizer.json: " + tokenizer.error());
    auto weights = ml::SafetensorsFile::open(folder / "model.safetensors");
    if (!weights) return fail("map safetensors: " + weights.error());
    auto model = ParlerModel::build(*config, *weights);
    if (!model) return fail("build parler: " + model.error());
    // The config is moved only here, after build has read it. The engine becomes the sole owner of
    // the model through the unique_ptr.
    return TtsEngine{std::string(id), std::move(*config), std::move(*tokenizer),
                     std::make_unique<ParlerModel>(std::move(*model))};
}

Result<TokenTensor> encode_text_tokens(const ml::Tokenizer& tokenizer, std::string_view text) {
    auto ids = tokenizer.encode(text, true);
    if (!ids) return fail("tokenize: " + ids.error());
    TokenTensor out;
    out.ids.reserve(ids->size());
    for (std::uint32_t id : *ids) {
        // 0x7fffffff is the largest value the signed 32-bit tensor can hold: 2147483647 passes,
        // while 2147483648 would turn negative in the cast below and is refused.
        if (id > 0x7fffffffu) return fail("token tensor: id out of range");
        out.ids.push_back(static_cast<std::int32_t>(id));
    }
    return out;
}

Result<Bytes> speech_wav(std::span<const float> samples, std::uint32_t sample_rate) {
    auto writer = ml::WavWriter::create(sample_rate);
    if (!writer) return fail("wav writer: " + writer.error());
    if (auto w = writer->write(samples); !w) return fail("wav write: " + w.error());
    // The finished file comes from finalize, so it has to follow the last write.
    auto bytes = writer->finalize();
    if (!bytes) return fail("wav finalize: " + bytes.error());
    return std::move(*bytes);
}

Result<Bytes> synthesize_speech(TtsEngine& engine, std::string_view text, std::string_view description,
                                std::uint32_t steps, std::uint64_t seed) {
    // The byte limits refuse oversized input before any tokenizing is done. They reuse the
    // messages that quote the token limits, so the caller sees one wording for either limit.
    if (text.size() > k_max_text_bytes) return fail(too_long_text());
    if (description.size() > k_max_description_bytes) return fail(too_long_description());
    auto prompt = encode_text_tokens(engine.tokenizer, text);
    if (!prompt) return fail(std::move(prompt.error()));
    // The token count is known only after encoding, and a text within the byte limit can still
    // exceed it.
    if (prompt->ids.size() > k_max_text_tokens) return fail(too_long_text());
    auto voice = encode_text_tokens(engine.tokenizer, description);
    if (!voice) return fail(std::move(voice.error()));
    if (voice->ids.size() > k_max_description_tokens) return fail(too_long_description());
    // A new sampler for each call means no random state carries over from one synthesis to the
    // next.
    CodeSampler sampler(seed);
    const int threads = compute_threads();
    // The text to speak goes first and the voice description second; both are lists of the same
    // type, so the compiler would not notice a swap.
    auto codes = engine.model->generate(prompt->ids, voice->ids, sampler, steps, threads);
    if (!codes) return fail("generate: " + codes.error());
    auto samples = engine.model->decode_codes(*codes, threads);
    if (!samples) return fail("decode codes: " + samples.error());
    // The rate comes from the loaded model's config, so the WAV states the rate that belongs to
    // these samples.
    return speech_wav(*samples, engine.config.audio_encoder.sampling_rate);
}

}  // namespace quill::local_tts
