/*
 * Turns one set of options into a model folder: a config, a copied tokenizer and a safetensors
 * file of random weights. The tensor list is planned first, with names, shapes and value ranges
 * but no data. The writer then walks that list twice, once to lay out offsets in the header and
 * once to generate the bytes, so both walks must use the same order. The config and the plan read
 * the same options and have to agree on each size they share. Weights are streamed in pieces,
 * which keeps memory use low at the large shape.
 */
#include "tiny_parler.hpp"

#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "fixture_prng.hpp"

namespace quill::fixtures {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

// How a tensor's values are drawn: centre + spread * uniform(-1, 1).
struct Tensor {
    std::string name;
    // Outermost dimension first, as safetensors stores it: a matrix is {out, in}, the reverse of
    // ggml's order.
    std::vector<std::uint64_t> shape;
    float centre = 0;
    float spread = 0;
    std::uint64_t elements() const {
        // Starting from 1 makes an empty shape count as one element, a scalar.
        std::uint64_t n = 1;
        for (auto d : shape) n *= d;
        return n;
    }
};

// Collects tensors in call order. That order fixes both their place in the file and the random
// numbers they receive, so moving a call changes the output.
class Plan {
public:
    // Spread comes before centre in the arguments, but after it in Tensor.
    void add(std::string name, std::vector<std::uint64_t> shape, float spread, float centre = 0) {
        tensors.push_back({std::move(name), std::move(shape), centre, spread});
    }
    // A matrix scaled so that a product keeps unit-sized activations.
    void linear(const std::string& name, std::uint64_t out, std::uint64_t in) {
        // A uniform value in -1..1 has a deviation of about 0.58, and 1.7 * 0.58 is close to 1, so
        // a sum over `in` unit inputs stays near unit size. For in = 64 the spread is about 0.21.
        add(name + ".weight", {out, in}, 1.7f / std::sqrt(static_cast<float>(in)));
    }
    void layer_norm(const std::string& name, std::uint64_t n) {
        add(name + ".weight", {n}, 0.1f, 1.0f);
        add(name + ".bias", {n}, 0.05f);
    }
    // A weight-normed convolution as published: weight_g, weight_v, bias.
    void wn_conv(const std::string& name, std::uint64_t out, std::uint64_t in, std::uint64_t k, float gain = 1.0f) {
        add(name + ".bias", {out}, 0.05f * gain);
        // Weight norm divides weight_v by its own length, so the gain acts through weight_g and
        // the bias, and weight_v needs no scaling. A gain of 0.02 gives magnitudes of 0.014 to
        // 0.026.
        add(name + ".weight_g", {out, 1, 1}, 0.3f * gain, gain);
        add(name + ".weight_v", {out, in, k}, 1.0f);
    }
    // A transposed convolution stores its input channels first, so weight_g has one entry per
    // input channel here.
    void wn_conv_transpose(const std::string& name, std::uint64_t in, std::uint64_t out, std::uint64_t k) {
        add(name + ".bias", {out}, 0.05f);
        add(name + ".weight_g", {in, 1, 1}, 0.3f, 1.0f);
        add(name + ".weight_v", {in, out, k}, 1.0f);
    }
    // Alpha stays within 0.6 to 1.4, away from zero, because the snake activation divides by it.
    // The shape broadcasts over batch and time.
    void snake(const std::string& name, std::uint64_t c) { add(name + ".alpha", {1, c, 1}, 0.4f, 1.0f); }
    std::vector<Tensor> tensors;
};

std::vector<Tensor> plan_tensors(const TinyParlerOptions& o) {
    Plan p;
    const std::string te = "text_encoder.";
    // The attention width may differ from t5_d_model; the o projection brings it back.
    const std::uint64_t inner = std::uint64_t{o.t5_heads} * o.t5_d_kv;
    p.add(te + "shared.weight", {o.text_vocab, o.t5_d_model}, 1.0f);
    for (std::uint32_t i = 0; i < o.t5_layers; ++i) {
        const std::string b = te + "encoder.block." + std::to_string(i) + ".";
        p.linear(b + "layer.0.SelfAttention.q", inner, o.t5_d_model);
        p.linear(b + "layer.0.SelfAttention.k", inner, o.t5_d_model);
        p.linear(b + "layer.0.SelfAttention.v", inner, o.t5_d_model);
        p.linear(b + "layer.0.SelfAttention.o", o.t5_d_model, inner);
        // T5 keeps one relative position table in its first block and shares it with the later
        // ones. The 32 rows must match relative_attention_num_buckets in the config.
        if (i == 0) p.add(b + "layer.0.SelfAttention.relative_attention_bias.weight", {32, o.t5_heads}, 1.0f);
        p.add(b + "layer.0.layer_norm.weight", {o.t5_d_model}, 0.1f, 1.0f);
        // A gated feed-forward has two input matrices, one of which gates the other; config_json
        // names the matching activation from the same flag.
        if (o.t5_gated) {
            p.linear(b + "layer.1.DenseReluDense.wi_0", o.t5_d_ff, o.t5_d_model);
            p.linear(b + "layer.1.DenseReluDense.wi_1", o.t5_d_ff, o.t5_d_model);
        } else {
            p.linear(b + "layer.1.DenseReluDense.wi", o.t5_d_ff, o.t5_d_model);
        }
        p.linear(b + "layer.1.DenseReluDense.wo", o.t5_d_model, o.t5_d_ff);
        p.add(b + "layer.1.layer_norm.weight", {o.t5_d_model}, 0.1f, 1.0f);
    }
    p.add(te + "encoder.final_layer_norm.weight", {o.t5_d_model}, 0.1f, 1.0f);

    // Equal widths need no projection, so its tensors are left out, as in the mini shape where
    // both are 1024.
    if (o.t5_d_model != o.hidden) {
        p.linear("enc_to_dec_proj", o.hidden, o.t5_d_model);
        p.add("enc_to_dec_proj.bias", {o.hidden}, 0.05f);
    }
    p.add("embed_prompts.weight", {o.text_vocab, o.hidden}, 1.0f);

    const std::string de = "decoder.model.decoder.";
    // Both divisions are exact because write_tiny_parler checks the head counts first. With hidden
    // 64, 4 heads and 2 key-value heads, head_dim is 16 and kv is 32.
    const std::uint64_t head_dim = o.hidden / o.heads;
    const std::uint64_t kv = head_dim * o.kv_heads;
    // Each embedding table has one row more than its output head has entries: 1089 against 1088 at
    // the mini shape.
    for (std::uint32_t c = 0; c < o.codebooks; ++c)
        p.add(de + "embed_tokens." + std::to_string(c) + ".weight", {o.decoder_vocab + 1ull, o.hidden}, 0.5f);
    for (std::uint32_t i = 0; i < o.decoder_layers; ++i) {
        const std::string l = de + "layers." + std::to_string(i) + ".";
        for (const char* a : {"self_attn", "encoder_attn"}) {
            p.linear(l + a + ".q_proj", o.hidden, o.hidden);
            p.linear(l + a + ".k_proj", kv, o.hidden);
            p.linear(l + a + ".v_proj", kv, o.hidden);
            p.linear(l + a + ".out_proj", o.hidden, o.hidden);
        }
        p.layer_norm(l + "self_attn_layer_norm", o.hidden);
        p.layer_norm(l + "encoder_attn_layer_norm", o.hidden);
        p.linear(l + "fc1", o.ffn, o.hidden);
        p.linear(l + "fc2", o.hidden, o.ffn);
        p.layer_norm(l + "final_layer_norm", o.hidden);
    }
    p.layer_norm(de + "layer_norm", o.hidden);
    // This spread is wider than that of linear(), so for unit inputs the logits deviate by about
    // 2.3 and differ clearly from one another.
    for (std::uint32_t c = 0; c < o.codebooks; ++c)
        p.add("decoder.lm_heads." + std::to_string(c) + ".weight", {o.decoder_vocab, o.hidden},
              4.0f / std::sqrt(static_cast<float>(o.hidden)));

    const std::string ae = "audio_encoder.model.";
    // Only the decoding side is planned: a code picks a codebook row, and a kernel of 1 widens it
    // from codebook_dim to latent.
    for (std::uint32_t c = 0; c < o.codebooks; ++c) {
        const std::string q = ae + "quantizer.quantizers." + std::to_string(c) + ".";
        p.add(q + "codebook.weight", {o.codebook_size, o.codebook_dim}, 1.0f);
        p.wn_conv(q + "out_proj", o.latent, o.codebook_dim, 1);
    }
    const std::string d = ae + "decoder.model.";
    p.wn_conv(d + "0", o.dac_hidden, o.latent, 7);
    // Each block halves the channels, so 1536 becomes 768, 384, 192 and 96 over four ratios. The
    // closing layers use the last width.
    std::uint64_t width = o.dac_hidden;
    for (std::size_t b = 0; b < o.upsampling.size(); ++b) {
        const std::string blk = d + std::to_string(b + 1) + ".block.";
        const std::uint64_t out = width / 2;
        p.snake(blk + "0", width);
        // The kernel is twice the stride: a ratio of 8 gives 16.
        p.wn_conv_transpose(blk + "1", width, out, 2ull * static_cast<std::uint64_t>(o.upsampling[b]));
        // Three residual units take indexes 2 to 4, after the block's snake and upsampling
        // convolution.
        for (int r = 0; r < 3; ++r) {
            const std::string ru = blk + std::to_string(r + 2) + ".block.";
            p.snake(ru + "0", out);
            p.wn_conv(ru + "1", out, out, 7);
            p.snake(ru + "2", out);
            p.wn_conv(ru + "3", out, out, 1);
        }
        width = out;
    }
    // Layer 0 is the opening convolution and blocks start at 1, so four ratios put the last snake
    // at 5 and the last convolution at 6.
    const std::size_t nb = o.upsampling.size();
    p.snake(d + std::to_string(nb + 1), width);
    // A small gain on the last convolution keeps the closing tanh out of
    // saturation, so the samples show what the layers before it computed.
    p.wn_conv(d + std::to_string(nb + 2), 1, width, 7, 0.02f);
    // A member is not moved implicitly on return; without the move the whole list would be copied.
    return std::move(p.tensors);
}

ordered_json config_json(const TinyParlerOptions& o) {
    ordered_json ups = ordered_json::array();
    for (int u : o.upsampling) ups.push_back(u);
    // The hop is the number of samples per code frame: 8 * 8 * 4 * 2 = 512. The frame rate is the
    // sampling rate over the hop, divided as double to keep the fraction.
    std::uint32_t hop = 1;
    for (int u : o.upsampling) hop *= static_cast<std::uint32_t>(u);
    // Audio codes fill 0 to codebook_size - 1, so padding and end take the next id and start the
    // one after: 1024 and 1025 for the mini shape. decoder_vocab must exceed codebook_size for the
    // end id to be predictable.
    return {
        {"architectures", {"ParlerTTSForConditionalGeneration"}},
        {"model_type", "parler_tts"},
        {"decoder_start_token_id", o.codebook_size + 1},
        {"pad_token_id", o.codebook_size},
        {"vocab_size", o.text_vocab},
        {"is_encoder_decoder", true},
        {"prompt_cross_attention", false},
        {"text_encoder",
         {{"model_type", "t5"},
          {"vocab_size", o.text_vocab},
          {"d_model", o.t5_d_model},
          {"d_kv", o.t5_d_kv},
          {"d_ff", o.t5_d_ff},
          {"num_layers", o.t5_layers},
          {"num_heads", o.t5_heads},
          {"relative_attention_num_buckets", 32},
          {"relative_attention_max_distance", 128},
          {"layer_norm_epsilon", 1e-6},
          {"feed_forward_proj", o.t5_gated ? "gated-gelu" : "relu"},
          {"is_gated_act", o.t5_gated},
          {"dense_act_fn", o.t5_gated ? "gelu_new" : "relu"}}},
        {"decoder",
         {{"model_type", "parler_tts_decoder"},
          {"vocab_size", o.decoder_vocab},
          {"num_codebooks", o.codebooks},
          {"hidden_size", o.hidden},
          {"num_hidden_layers", o.decoder_layers},
          {"num_attention_heads", o.heads},
          {"num_key_value_heads", o.kv_heads},
          {"num_cross_attention_key_value_heads", o.kv_heads},
          {"ffn_dim", o.ffn},
          {"max_position_embeddings", 4096},
          {"activation_function", "gelu"},
          {"scale_embedding", false},
          {"rope_embeddings", false},
          {"pad_token_id", o.codebook_size},
          {"bos_token_id", o.codebook_size + 1},
          {"eos_token_id", o.codebook_size},
          {"tie_word_embeddings", false}}},
        {"audio_encoder",
         {{"model_type", "dac_on_the_hub"},
          {"sampling_rate", o.sampling_rate},
          {"num_codebooks", o.codebooks},
          {"codebook_size", o.codebook_size},
          {"latent_dim", o.latent},
          {"frame_rate", static_cast<double>(o.sampling_rate) / hop},
          {"model_bitrate", 8},
          {"codebook_dim", o.codebook_dim},
          {"decoder_hidden_size", o.dac_hidden},
          {"upsampling_ratios", ups}}},
    };
}

Status write_safetensors(const fs::path& path, const TinyParlerOptions& o) {
    const std::vector<Tensor> tensors = plan_tensors(o);
    ordered_json header = ordered_json::object();
    header["__metadata__"] = {{"format", "pt"}};
    std::uint64_t offset = 0;
    // Offsets count from the start of the data section, not of the file. A {2, 3} tensor listed
    // first spans 0 to 24, and the next begins at 24.
    for (const auto& t : tensors) {
        const std::uint64_t size = t.elements() * 4;
        header[t.name] = {{"dtype", "F32"}, {"shape", t.shape}, {"data_offsets", {offset, offset + size}}};
        offset += size;
    }
    // Trailing spaces are valid JSON and keep the data on an 8-byte boundary: a header of 1003
    // bytes grows to 1008.
    std::string head = header.dump();
    while (head.size() % 8 != 0) head += ' ';
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) return fail("write " + path.string() + " failed");
    // Taken after the padding, because a reader finds the data by this length.
    const std::uint64_t n = head.size();
    unsigned char len[8];
    // Bytes are shifted out lowest first, so the file is little-endian on any host.
    for (int i = 0; i < 8; ++i) len[i] = static_cast<unsigned char>(n >> (8 * i));
    out.write(reinterpret_cast<const char*>(len), 8);
    out.write(head.data(), static_cast<std::streamsize>(head.size()));
    // One generator serves all tensors, so a changed shape shifts the values of those after it.
    Prng rng{o.seed};
    std::vector<unsigned char> chunk;
    for (const auto& t : tensors) {
        std::uint64_t left = t.elements();
        while (left > 0) {
            // A piece holds at most 1048576 floats, or 4 MiB. The mini shared.weight, 32128 * 1024
            // floats, takes 32 pieces. The piece size has no effect on the values.
            const std::uint64_t now = std::min<std::uint64_t>(left, 1u << 20);
            chunk.resize(now * 4);
            for (std::uint64_t i = 0; i < now; ++i) {
                const float v = t.centre + t.spread * rng.symmetric();
                std::uint32_t bits;
                std::memcpy(&bits, &v, 4);
                for (int b = 0; b < 4; ++b) chunk[i * 4 + b] = static_cast<unsigned char>(bits >> (8 * b));
            }
            out.write(reinterpret_cast<const char*>(chunk.data()), static_cast<std::streamsize>(chunk.size()));
            left -= now;
        }
    }
    // Closing flushes the buffer, so the check after it also catches a late failure such as a full
    // disk.
    out.close();
    if (!out) return fail("write " + path.string() + " failed");
    return {};
}

}  // namespace

// Sets only the sizes that differ in role from the tiny shape; the seed and other unlisted fields
// keep their defaults.
TinyParlerOptions published_mini_options() {
    TinyParlerOptions o;
    o.text_vocab = 32128;
    o.t5_d_model = 1024;
    o.t5_d_kv = 64;
    o.t5_heads = 16;
    o.t5_d_ff = 2816;
    o.t5_layers = 24;
    o.codebooks = 9;
    o.codebook_size = 1024;
    // The entries above the 1024 codes leave room for the special ids 1024 and 1025.
    o.decoder_vocab = 1088;
    o.hidden = 1024;
    o.decoder_layers = 24;
    o.heads = 16;
    o.kv_heads = 16;
    o.ffn = 4096;
    o.latent = 1024;
    o.dac_hidden = 1536;
    o.upsampling = {8, 8, 4, 2};
    return o;
}

Status write_tiny_parler(const fs::path& folder, const fs::path& tokenizer_json, const TinyParlerOptions& o) {
    // Checked before anything touches the disk. For example, 6 heads with 4 key-value heads is
    // refused, since 6 % 4 is 2.
    if (o.hidden % o.heads != 0 || o.heads % o.kv_heads != 0) return fail("heads must divide the widths");
    // The error_code overloads report filesystem failures as a Status instead of an exception. A
    // folder that already exists is accepted.
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return fail("create " + folder.string() + ": " + ec.message());
    {
        std::ofstream out(folder / "config.json", std::ios::trunc);
        out << config_json(o).dump(2) << "\n";
        if (!out) return fail("write config.json failed");
    }
    // Overwriting lets the tool run again on the same folder.
    fs::copy_file(tokenizer_json, folder / "tokenizer.json", fs::copy_options::overwrite_existing, ec);
    if (ec) return fail("copy tokenizer.json: " + ec.message());
    return write_safetensors(folder / "model.safetensors", o);
}

}  // namespace quill::fixtures
