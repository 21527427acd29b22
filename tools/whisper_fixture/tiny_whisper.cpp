/*
 * Builds a complete random-weight Whisper model in memory and writes it as a configuration, a
 * tokenizer and a safetensors file. The three must agree on token ids and vocabulary size, so all
 * of them derive these from first_special and special_tokens. Weights flow from make_tensors,
 * which draws them as floats from one seeded generator, through encode_values into the chosen
 * storage type and then to disk behind a JSON header of offsets. Failures to create the folder or
 * write a file travel back to the caller as a Status.
 */
#include "tiny_whisper.hpp"

#include <cmath>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <system_error>

#include "ggml.h"
#include "fixture_prng.hpp"

namespace quill::fixtures {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

// One token per 0.02 s step from 0.00 to 30.00 with both ends included, hence 1500 + 1.
constexpr std::uint32_t k_timestamps = 1501;
constexpr std::uint32_t k_first_special_published = 50257;
// The order is part of the id layout: special_tokens appends these right after the languages, and
// ids are handed out by position.
const char* const k_task_tokens[] = {"<|translate|>", "<|transcribe|>", "<|startoflm|>",
                                     "<|startofprev|>", "<|nocaptions|>", "<|notimestamps|>"};

// The id of <|endoftext|>, from which every other special id is counted. Without the published
// layout it follows directly on the 256 byte tokens.
std::uint32_t first_special(const TinyWhisperOptions& o) {
    return o.published_vocab ? k_first_special_published : 256;
}

// Position in this list plus first_special gives a token's id, so inserting or reordering an entry
// moves all later ids. With the small vocabulary <|endoftext|> is 256, <|startoftranscript|> 257
// and <|en|> 258.
std::vector<std::string> special_tokens(const TinyWhisperOptions& o) {
    std::vector<std::string> out{"<|endoftext|>", "<|startoftranscript|>"};
    for (const auto& code : whisper_language_codes()) out.push_back("<|" + code + "|>");
    for (const char* t : k_task_tokens) out.emplace_back(t);
    if (o.published_vocab) {
        char buf[32];
        for (std::uint32_t i = 0; i < k_timestamps; ++i) {
            // Two decimals hide the rounding error of the product, so i = 3 gives <|0.06|> and the
            // last, i = 1500, gives <|30.00|>.
            std::snprintf(buf, sizeof buf, "<|%.2f|>", i * 0.02);
            out.emplace_back(buf);
        }
    }
    return out;
}

// The byte-level alphabet: printable Latin-1 bytes stand for themselves,
// the others for U+0100 onwards in byte order.
std::string byte_level_char(int b) {
    auto printable = [](int c) { return (c >= 0x21 && c <= 0x7e) || (c >= 0xa1 && c <= 0xac) || (c >= 0xae); };
    int cp = b;
    if (!printable(b)) {
        int n = 0;
        for (int c = 0; c < b; ++c)
            if (!printable(c)) ++n;
        cp = 256 + n;
    }
    std::string s;
    if (cp < 0x80) {
        s += static_cast<char>(cp);
    } else {
        // Two UTF-8 bytes are enough, because the highest code point reached is U+0143 and the
        // two-byte form goes up to U+07FF. U+0120 comes out as c4 a0.
        s += static_cast<char>(0xc0 | (cp >> 6));
        s += static_cast<char>(0x80 | (cp & 0x3f));
    }
    return s;
}

// The vocabulary has no merges, so ordinary text is split into single bytes, and the fillers
// occupy ids without being produced by encoding.
std::string tokenizer_json(const TinyWhisperOptions& o) {
    ordered_json vocab = ordered_json::object();
    for (int b = 0; b < 256; ++b) vocab[byte_level_char(b)] = b;
    // Runs zero times for the small vocabulary. For the published layout it adds x0 to x50000,
    // filling ids 256 to 50256.
    for (std::uint32_t i = 256; i < first_special(o); ++i) vocab["x" + std::to_string(i - 256)] = i;
    ordered_json added = ordered_json::array();
    std::uint32_t id = first_special(o);
    for (const auto& t : special_tokens(o)) {
        // Each special token is entered both here and in the model's vocabulary, under the same
        // id; the increment comes only after both uses.
        added.push_back({{"id", id}, {"content", t}, {"single_word", false}, {"lstrip", false},
                         {"rstrip", false}, {"normalized", false}, {"special", true}});
        vocab[t] = id++;
    }
    ordered_json byte_level = {{"type", "ByteLevel"}, {"add_prefix_space", false}, {"trim_offsets", true},
                               {"use_regex", true}};
    ordered_json doc = {{"version", "1.0"},
                        {"truncation", nullptr},
                        {"padding", nullptr},
                        {"added_tokens", added},
                        {"normalizer", nullptr},
                        {"pre_tokenizer", byte_level},
                        {"post_processor", nullptr},
                        {"decoder", byte_level},
                        {"model",
                         {{"type", "BPE"},
                          {"dropout", nullptr},
                          {"unk_token", nullptr},
                          {"continuing_subword_prefix", ""},
                          {"end_of_word_suffix", ""},
                          {"fuse_unk", false},
                          {"byte_fallback", false},
                          {"vocab", vocab},
                          {"merges", ordered_json::array()}}}};
    return doc.dump(1);
}

// The sizes here must match the tensor shapes from make_tensors: the same options feed both, and
// the factor 4 of the feed-forward width is repeated there.
std::string config_json(const TinyWhisperOptions& o) {
    const std::uint32_t vocab = tiny_whisper_vocab_size(o);
    // The same id serves as begin, end and padding token; decoding starts from the next one,
    // <|startoftranscript|>, the second entry of special_tokens.
    const std::uint32_t eot = first_special(o);
    ordered_json doc = {{"architectures", {"WhisperForConditionalGeneration"}},
                        {"model_type", "whisper"},
                        {"activation_function", "gelu"},
                        {"num_mel_bins", o.n_mels},
                        {"max_source_positions", o.max_source_positions},
                        {"max_target_positions", o.max_target_positions},
                        {"d_model", o.d_model},
                        {"encoder_attention_heads", o.heads},
                        {"decoder_attention_heads", o.heads},
                        {"encoder_layers", o.encoder_layers},
                        {"decoder_layers", o.decoder_layers},
                        {"encoder_ffn_dim", 4 * o.d_model},
                        {"decoder_ffn_dim", 4 * o.d_model},
                        {"vocab_size", vocab},
                        {"bos_token_id", eot},
                        {"eos_token_id", eot},
                        {"pad_token_id", eot},
                        {"decoder_start_token_id", eot + 1},
                        {"suppress_tokens", {1, 2, 7}},
                        {"begin_suppress_tokens", {220, eot}},
                        {"scale_embedding", false},
                        {"torch_dtype", o.dtype == WhisperDtype::f32 ? "float32"
                                        : o.dtype == WhisperDtype::f16 ? "float16"
                                                                       : "bfloat16"}};
    return doc.dump(2);
}

// Values stay 32-bit floats whatever the output type, so one seed gives the same underlying
// weights for f32, f16 and bf16 until encode_values rounds them.
struct Tensor {
    std::string name;
    std::vector<std::uint64_t> shape;
    std::vector<float> values;
};

// Weights scaled so that activations stay near unit size through every
// layer and the logits spread widely: greedy decoding then has clear winners.
std::vector<Tensor> make_tensors(const TinyWhisperOptions& o) {
    // All tensors draw from this one generator in turn, so adding, removing, resizing or
    // reordering a tensor changes the values of every tensor after it.
    Prng rng{o.seed};
    std::vector<Tensor> out;
    const std::uint64_t d = o.d_model, ff = 4ull * o.d_model;
    // The element count is the product of the shape and must be taken before the shape is moved
    // into the tensor.
    auto add = [&](std::string name, std::vector<std::uint64_t> shape, float scale, float offset = 0.0f) {
        std::uint64_t n = 1;
        for (auto s : shape) n *= s;
        Tensor t{std::move(name), std::move(shape), std::vector<float>(n)};
        for (auto& v : t.values) v = offset + scale * rng.symmetric();
        out.push_back(std::move(t));
    };
    // Shapes are output rows by input columns. A uniform value in -1 to 1 has variance 1/3, so a
    // factor of sqrt(3 / cols) makes it 1 / cols, and a sum over cols unit-sized inputs keeps unit
    // variance. For 64 columns the factor is about 0.217.
    auto linear = [&](const std::string& name, std::uint64_t rows, std::uint64_t cols, bool bias) {
        add(name + ".weight", {rows, cols}, std::sqrt(3.0f / static_cast<float>(cols)));
        if (bias) add(name + ".bias", {rows}, 0.1f);
    };
    auto norm = [&](const std::string& name) {
        add(name + ".weight", {d}, 0.1f, 1.0f);
        add(name + ".bias", {d}, 0.1f);
    };
    // Queries and keys at half size keep the attention soft: with sharp
    // attention, float16 rounding inside whisper.cpp would move the logits
    // by more than the gaps between the best tokens.
    auto attention = [&](const std::string& name) {
        // The key projection gets no bias, as in Whisper's own layout, while the other three
        // projections have one.
        add(name + ".q_proj.weight", {d, d}, 0.5f * std::sqrt(3.0f / static_cast<float>(d)));
        add(name + ".q_proj.bias", {d}, 0.1f);
        add(name + ".k_proj.weight", {d, d}, 0.5f * std::sqrt(3.0f / static_cast<float>(d)));
        linear(name + ".v_proj", d, d, true);
        linear(name + ".out_proj", d, d, true);
    };
    // A convolution output sums over kernel width times input channels, so the fan-in is 3 *
    // n_mels; with 80 mels the scale is sqrt(3 / 240), about 0.11.
    add("model.encoder.conv1.weight", {d, o.n_mels, 3}, std::sqrt(3.0f / (3.0f * o.n_mels)));
    add("model.encoder.conv1.bias", {d}, 0.1f);
    add("model.encoder.conv2.weight", {d, d, 3}, std::sqrt(3.0f / (3.0f * d)));
    add("model.encoder.conv2.bias", {d}, 0.1f);
    add("model.encoder.embed_positions.weight", {o.max_source_positions, d}, 0.5f);
    for (std::uint32_t i = 0; i < o.encoder_layers; ++i) {
        const std::string p = "model.encoder.layers." + std::to_string(i);
        attention(p + ".self_attn");
        norm(p + ".self_attn_layer_norm");
        linear(p + ".fc1", ff, d, true);
        linear(p + ".fc2", d, ff, true);
        norm(p + ".final_layer_norm");
    }
    norm("model.encoder.layer_norm");
    // Position rows larger than token rows: the next token then depends on
    // where decoding is, not mostly on the token just fed.
    add("model.decoder.embed_tokens.weight", {tiny_whisper_vocab_size(o), d}, 1.0f);
    add("model.decoder.embed_positions.weight", {o.max_target_positions, d}, 2.0f);
    for (std::uint32_t i = 0; i < o.decoder_layers; ++i) {
        const std::string p = "model.decoder.layers." + std::to_string(i);
        attention(p + ".self_attn");
        norm(p + ".self_attn_layer_norm");
        // Cross-attention can reuse the square d by d shapes because encoder and decoder share one
        // width.
        attention(p + ".encoder_attn");
        norm(p + ".encoder_attn_layer_norm");
        linear(p + ".fc1", ff, d, true);
        linear(p + ".fc2", d, ff, true);
        norm(p + ".final_layer_norm");
    }
    // The final norm's weights take both signs: with the output projection
    // tied to the token rows, a norm near 1 would make the token just fed
    // the likeliest next one, and greedy decoding would repeat it forever.
    add("model.decoder.layer_norm.weight", {d}, 1.5f);
    add("model.decoder.layer_norm.bias", {d}, 0.1f);
    return out;
}

std::string encode_values(const std::vector<float>& values, WhisperDtype dtype) {
    std::string bytes;
    if (dtype == WhisperDtype::f32) {
        bytes.resize(values.size() * 4);
        std::memcpy(bytes.data(), values.data(), bytes.size());
    } else {
        bytes.resize(values.size() * 2);
        for (std::size_t i = 0; i < values.size(); ++i) {
            std::uint16_t h = dtype == WhisperDtype::f16 ? ggml_fp32_to_fp16(values[i])
                                                         : ggml_fp32_to_bf16(values[i]).bits;
            std::memcpy(bytes.data() + 2 * i, &h, 2);
        }
    }
    return bytes;
}

// The stream is closed before it is tested, since buffered bytes may fail only when flushed. A
// failed open is caught by the same test.
Status write_file(const fs::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) return fail("write " + path.string() + " failed");
    return {};
}

// The file is an 8-byte header length, the JSON header, then the tensor bytes back to back.
// Everything is encoded first, because the header needs each tensor's byte size.
Status write_safetensors(const fs::path& path, const TinyWhisperOptions& o) {
    const char* dtype = o.dtype == WhisperDtype::f32 ? "F32" : o.dtype == WhisperDtype::f16 ? "F16" : "BF16";
    std::vector<Tensor> tensors = make_tensors(o);
    ordered_json header = ordered_json::object();
    header["__metadata__"] = {{"format", "pt"}};
    std::uint64_t offset = 0;
    std::vector<std::string> data;
    for (const auto& t : tensors) {
        data.push_back(encode_values(t.values, o.dtype));
        // Offsets count from the end of the header, so they don't depend on its length. With the
        // default options the first weight, 64 x 80 x 3 floats, spans 0 to 61440 and its bias
        // 61440 to 61696.
        header[t.name] = {{"dtype", dtype}, {"shape", t.shape}, {"data_offsets", {offset, offset + data.back().size()}}};
        offset += data.back().size();
    }
    // Trailing spaces are valid JSON and round the header up to a multiple of 8, so the tensor
    // data starts on an 8-byte boundary.
    std::string head = header.dump();
    while (head.size() % 8 != 0) head += ' ';
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    const std::uint64_t n = head.size();
    unsigned char len[8];
    // Shifting writes the length lowest byte first on any host, as the format requires.
    for (int i = 0; i < 8; ++i) len[i] = static_cast<unsigned char>(n >> (8 * i));
    out.write(reinterpret_cast<const char*>(len), 8);
    out.write(head.data(), static_cast<std::streamsize>(head.size()));
    // Must keep the order in which the offsets were assigned.
    for (const auto& d : data) out.write(d.data(), static_cast<std::streamsize>(d.size()));
    out.close();
    if (!out) return fail("write " + path.string() + " failed");
    return {};
}

}  // namespace

const std::vector<std::string>& whisper_language_codes() {
    // Built once on first use and kept for the whole run, so the returned reference stays valid.
    // The order fixes the language token ids.
    static const std::vector<std::string> codes = {
        "en", "zh", "de", "es", "ru", "ko", "fr", "ja", "pt", "tr", "pl", "ca", "nl", "ar", "sv", "it", "id",
        "hi", "fi", "vi", "he", "uk", "el", "ms", "cs", "ro", "da", "hu", "ta", "no", "th", "ur", "hr", "bg",
        "lt", "la", "mi", "ml", "cy", "sk", "te", "fa", "lv", "bn", "sr", "az", "sl", "kn", "et", "mk", "br",
        "eu", "is", "hy", "ne", "mn", "bs", "kk", "sq", "sw", "gl", "mr", "pa", "si", "km", "sn", "yo", "so",
        "af", "oc", "ka", "be", "tg", "sd", "gu", "am", "yi", "lo", "uz", "fo", "ht", "ps", "tk", "nn", "mt",
        "sa", "lb", "my", "bo", "tl", "mg", "as", "tt", "haw", "ln", "ha", "ba", "jw", "su"};
    return codes;
}

// Counts the actual list, so it follows any change there: 256 + 2 + 99 + 6 = 363 for the small
// vocabulary, and 50257 + 107 + 1501 = 51865 for the published one.
std::uint32_t tiny_whisper_vocab_size(const TinyWhisperOptions& o) {
    return first_special(o) + static_cast<std::uint32_t>(special_tokens(o).size());
}

Status write_tiny_whisper(const fs::path& folder, const TinyWhisperOptions& o) {
    // Heads split the width evenly, 64 / 4 = 16 by default. Checking first means a rejected shape
    // leaves nothing on disk.
    if (o.d_model % o.heads != 0) return fail("d_model must be a multiple of heads");
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return fail("create " + folder.string() + ": " + ec.message());
    // Stops at the first failure, leaving files already written in place; existing files of these
    // names are overwritten.
    if (auto r = write_file(folder / "config.json", config_json(o)); !r) return r;
    if (auto r = write_file(folder / "tokenizer.json", tokenizer_json(o)); !r) return r;
    return write_safetensors(folder / "model.safetensors", o);
}

}  // namespace quill::fixtures
