/*
 * Writes a tiny PaddleOCR-VL model folder: a config, a BPE tokenizer and a safetensors file with
 * BF16 weights. The vocabulary comes first because its final size and the ids of the image tokens
 * go into both the config and the tensor shapes. A list of tensor descriptions then drives two
 * passes, one for the header's offsets and one for the data, and both must follow the same order.
 * Files are written only once all three contents are complete in memory.
 */
#include "tiny_paddle_ocr.hpp"
#include "fixture_prng.hpp"

#include <cmath>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace quill::fixtures {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

// Round to nearest, ties to even.
std::uint16_t to_bf16(float f) {
    std::uint32_t bits;
    std::memcpy(&bits, &f, 4);
    // BF16 is the upper half of a float, so rounding is a carry out of the lower half. At a tie,
    // 0x8000, adding 0x7FFF gives no carry when the kept half is even; the extra 1 for an odd half
    // makes it carry.
    bits += 0x7FFF + ((bits >> 16) & 1);
    return static_cast<std::uint16_t>(bits >> 16);
}

// Norm weights are ones and biases zeros; only random tensors draw from the generator.
enum class Fill { random, ones, zeros };

// The shape lists the outermost dimension first, as the safetensors header does.
struct Tensor {
    std::string name;
    std::vector<std::uint64_t> shape;
    Fill fill;
};

Status write_file(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) return fail("tiny paddle model: cannot write " + path.string());
    return {};
}

// Ids count up in order of addition. Each piece must be added once: a repeat would move it to a
// new id and leave the old one without a piece.
struct Vocab {
    ordered_json pieces = ordered_json::object();
    std::uint32_t next = 0;
    std::uint32_t add(const std::string& piece) {
        pieces[piece] = next;
        return next++;
    }
};

}  // namespace

// The folder must already exist, as nothing here creates it.
Status write_tiny_paddle_ocr(const fs::path& folder, const TinyPaddleOptions& o) {
    // Vocabulary: <unk> <s> </s>, the 256 byte tokens, the word boundary,
    // printable ASCII, a few merges' results, then the added tokens.
    Vocab v;
    const std::uint32_t unk = v.add("<unk>"), bos = v.add("<s>"), eos = v.add("</s>");
    for (int b = 0; b < 256; ++b) {
        char name[8];
        std::snprintf(name, sizeof name, "<0x%02X>", b);
        v.add(name);
    }
    const std::string space = "\xe2\x96\x81";
    v.add(space);
    for (char c = 33; c < 127; ++c) v.add(std::string(1, c));
    ordered_json merges = ordered_json::array();
    // The order of the pairs is their merge rank, and both sides must already be pieces: "O C"
    // adds "OC", which "OC R" then needs. "User" is built as Us, Use, User.
    for (const char* pair : {"O C", "OC R", "U s", "Us e", "Use r", "a b", "ab c"}) {
        const std::string p(pair);
        const auto cut = p.find(' ');
        v.add(p.substr(0, cut) + p.substr(cut + 1));
        merges.push_back(p);
    }
    // No merge produces these, so they only enlarge the vocabulary and the matrices sized by it.
    for (std::uint32_t i = 0; i < o.extra_vocab; ++i) v.add("w" + std::to_string(i));
    ordered_json added = ordered_json::array();
    auto special = [&](std::uint32_t id, const std::string& content) {
        added.push_back({{"id", id}, {"content", content}, {"single_word", false}, {"lstrip", false},
                         {"rstrip", false}, {"normalized", false}, {"special", true}});
    };
    special(unk, "<unk>");
    special(bos, "<s>");
    special(eos, "</s>");
    std::uint32_t next = v.next;
    // The image tokens take the ids after the last piece and appear only among the added tokens.
    // With extra_vocab 0 there are 3 + 256 + 1 + 94 + 7 = 361 pieces, so they get 361 to 364 and
    // vocab_size is 365.
    const std::uint32_t begin = next++, image = next++, image_start = next++, image_end = next++;
    special(begin, "<|begin_of_sentence|>");
    special(image, "<|IMAGE_PLACEHOLDER|>");
    special(image_start, "<|IMAGE_START|>");
    special(image_end, "<|IMAGE_END|>");
    const std::uint32_t vocab_size = next;

    // The pre-tokenizer turns spaces into the word boundary and puts one in front of the text; the
    // decoder undoes both, with Strip removing the one leading space. Characters outside the
    // vocabulary fall back to the byte tokens, which is why all 256 exist.
    ordered_json tokenizer = {
        {"version", "1.0"},
        {"truncation", nullptr},
        {"padding", nullptr},
        {"added_tokens", added},
        {"normalizer", nullptr},
        {"pre_tokenizer", {{"type", "Metaspace"}, {"replacement", space}, {"prepend_scheme", "first"}, {"split", false}}},
        {"post_processor", nullptr},
        {"decoder",
         {{"type", "Sequence"},
          {"decoders", ordered_json::array({{{"type", "Replace"}, {"pattern", {{"String", space}}}, {"content", " "}},
                                            {{"type", "ByteFallback"}},
                                            {{"type", "Fuse"}},
                                            {{"type", "Strip"}, {"content", " "}, {"start", 1}, {"stop", 0}}})}}},
        {"model",
         {{"type", "BPE"},
          {"dropout", nullptr},
          {"unk_token", "<unk>"},
          {"continuing_subword_prefix", nullptr},
          {"end_of_word_suffix", nullptr},
          {"fuse_unk", true},
          {"byte_fallback", true},
          {"ignore_merges", false},
          {"vocab", v.pieces},
          {"merges", merges}}},
    };

    const std::uint32_t head_dim = o.hidden_size / o.num_attention_heads;
    // M-RoPE sections over half the head, split 1:1.5:1.5 like the real one.
    const std::int32_t half = static_cast<std::int32_t>(head_dim / 2);
    // The last section takes what is left, so the three add up to half even when the division
    // isn't exact. A head of 16 gives half = 8 and sections 2, 3, 3; a half of 9 gives 2, 3, 4.
    const std::int32_t first = half / 4, rest = (half - first) / 2;
    // These numbers must agree with the tensors below. For example, a position_grid of 4 gives an
    // image size of 56 and 4 * 4 = 16 position rows.
    ordered_json config = {
        {"architectures", {"PaddleOCRVLForConditionalGeneration"}},
        {"model_type", "paddleocr_vl"},
        {"hidden_size", o.hidden_size},
        {"intermediate_size", o.intermediate_size},
        {"num_hidden_layers", o.num_hidden_layers},
        {"num_attention_heads", o.num_attention_heads},
        {"num_key_value_heads", o.num_key_value_heads},
        {"head_dim", head_dim},
        {"hidden_act", "silu"},
        {"vocab_size", vocab_size},
        {"max_position_embeddings", 4096},
        {"rms_norm_eps", 1e-5},
        {"rope_theta", 500000.0},
        {"rope_scaling", {{"mrope_section", {first, rest, half - first - rest}}, {"rope_type", "default"}, {"type", "default"}}},
        {"tie_word_embeddings", o.tie_word_embeddings},
        {"torch_dtype", "bfloat16"},
        {"use_bias", false},
        {"image_token_id", image},
        {"vision_start_token_id", image_start},
        {"vision_end_token_id", image_end},
        {"bos_token_id", bos},
        {"eos_token_id", eos},
        {"vision_config",
         {{"model_type", "paddleocr_vl"},
          {"hidden_size", o.vision_hidden_size},
          {"intermediate_size", o.vision_intermediate_size},
          {"num_hidden_layers", o.vision_layers},
          {"num_attention_heads", o.vision_heads},
          {"num_channels", 3},
          {"image_size", 14 * o.position_grid},
          {"patch_size", 14},
          {"spatial_merge_size", 2},
          {"hidden_act", "gelu_pytorch_tanh"},
          {"layer_norm_eps", 1e-6}}},
    };

    // Widened to 64 bits before multiplying, so the product can't overflow 32 bits.
    const std::uint64_t h = o.hidden_size, f = o.intermediate_size, kv = std::uint64_t{o.num_key_value_heads} * head_dim;
    const std::uint64_t vh = o.vision_hidden_size, vf = o.vision_intermediate_size, n = vocab_size;
    // Matrix shapes are [output, input], the reverse of ggml's dimension order.
    std::vector<Tensor> tensors{{"model.embed_tokens.weight", {n, h}, Fill::random},
                                {"model.norm.weight", {h}, Fill::ones}};
    // With tied embeddings the output layer reuses the token embedding, so no separate matrix is
    // stored.
    if (!o.tie_word_embeddings) tensors.push_back({"lm_head.weight", {n, h}, Fill::random});
    for (std::uint32_t l = 0; l < o.num_hidden_layers; ++l) {
        const std::string b = "model.layers." + std::to_string(l) + ".";
        tensors.push_back({b + "input_layernorm.weight", {h}, Fill::ones});
        tensors.push_back({b + "self_attn.q_proj.weight", {h, h}, Fill::random});
        tensors.push_back({b + "self_attn.k_proj.weight", {kv, h}, Fill::random});
        tensors.push_back({b + "self_attn.v_proj.weight", {kv, h}, Fill::random});
        tensors.push_back({b + "self_attn.o_proj.weight", {h, h}, Fill::random});
        tensors.push_back({b + "post_attention_layernorm.weight", {h}, Fill::ones});
        tensors.push_back({b + "mlp.gate_proj.weight", {f, h}, Fill::random});
        tensors.push_back({b + "mlp.up_proj.weight", {f, h}, Fill::random});
        tensors.push_back({b + "mlp.down_proj.weight", {h, f}, Fill::random});
    }
    const std::string e = "visual.vision_model.";
    const std::uint64_t grid = std::uint64_t{o.position_grid} * o.position_grid;
    // One filter per hidden unit over 3 channels and 14 x 14 pixels, matching num_channels and
    // patch_size in the config.
    tensors.push_back({e + "embeddings.patch_embedding.weight", {vh, 3, 14, 14}, Fill::random});
    tensors.push_back({e + "embeddings.patch_embedding.bias", {vh}, Fill::zeros});
    tensors.push_back({e + "embeddings.position_embedding.weight", {grid, vh}, Fill::random});
    tensors.push_back({e + "embeddings.packing_position_embedding.weight", {grid, vh}, Fill::random});
    for (std::uint32_t l = 0; l < o.vision_layers; ++l) {
        const std::string b = e + "encoder.layers." + std::to_string(l) + ".";
        for (const char* p : {"q_proj", "k_proj", "v_proj", "out_proj"}) {
            tensors.push_back({b + "self_attn." + p + ".weight", {vh, vh}, Fill::random});
            tensors.push_back({b + "self_attn." + p + ".bias", {vh}, Fill::zeros});
        }
        for (const char* p : {"layer_norm1", "layer_norm2"}) {
            tensors.push_back({b + p + ".weight", {vh}, Fill::ones});
            tensors.push_back({b + p + ".bias", {vh}, Fill::zeros});
        }
        tensors.push_back({b + "mlp.fc1.weight", {vf, vh}, Fill::random});
        tensors.push_back({b + "mlp.fc1.bias", {vf}, Fill::zeros});
        tensors.push_back({b + "mlp.fc2.weight", {vh, vf}, Fill::random});
        tensors.push_back({b + "mlp.fc2.bias", {vh}, Fill::zeros});
    }
    tensors.push_back({e + "post_layernorm.weight", {vh}, Fill::ones});
    tensors.push_back({e + "post_layernorm.bias", {vh}, Fill::zeros});
    // A spatial merge of 2 joins 2 x 2 patches, so the projector's input is four times the vision
    // width. The norm comes before the joining and keeps the single width; linear_2 ends at the
    // text model's width.
    const std::uint64_t merged = vh * 4;
    tensors.push_back({"mlp_AR.pre_norm.weight", {vh}, Fill::ones});
    tensors.push_back({"mlp_AR.pre_norm.bias", {vh}, Fill::zeros});
    tensors.push_back({"mlp_AR.linear_1.weight", {merged, merged}, Fill::random});
    tensors.push_back({"mlp_AR.linear_1.bias", {merged}, Fill::zeros});
    tensors.push_back({"mlp_AR.linear_2.weight", {h, merged}, Fill::random});
    tensors.push_back({"mlp_AR.linear_2.bias", {h}, Fill::zeros});

    ordered_json header = ordered_json::object();
    header["__metadata__"] = {{"format", "pt"}};
    std::uint64_t offset = 0;
    for (const Tensor& t : tensors) {
        std::uint64_t count = 1;
        for (auto d : t.shape) count *= d;
        // Offsets are relative to the end of the header, at two bytes per value.
        header[t.name] = {{"dtype", "BF16"}, {"shape", t.shape}, {"data_offsets", {offset, offset + count * 2}}};
        offset += count * 2;
    }
    // Padding with spaces makes the data start at a multiple of 8; the length field itself is 8
    // bytes, so only the header's size matters.
    std::string head = header.dump();
    while ((head.size() + 8) % 8 != 0) head.push_back(' ');
    std::string file(8, '\0');
    const std::uint64_t head_len = head.size();
    for (int i = 0; i < 8; ++i) file[static_cast<std::size_t>(i)] = static_cast<char>((head_len >> (8 * i)) & 0xFF);
    file += head;
    file.reserve(file.size() + offset);
    Prng rng{o.seed};
    for (const Tensor& t : tensors) {
        std::uint64_t count = 1;
        for (auto d : t.shape) count *= d;
        // The patch filter sums over channels and pixels, 3 * 14 * 14 = 588 inputs, for a scale of
        // about 0.041. Other tensors use their last dimension.
        const std::uint64_t fan_in = t.shape.size() == 4 ? t.shape[1] * t.shape[2] * t.shape[3] : t.shape.back();
        const float scale = 1.0f / std::sqrt(static_cast<float>(fan_in));
        for (std::uint64_t i = 0; i < count; ++i) {
            const float x = t.fill == Fill::ones ? 1.0f : t.fill == Fill::zeros ? 0.0f : rng.symmetric() * scale;
            const std::uint16_t b = to_bf16(x);
            // Low byte first, as safetensors requires: 1.0 is 0x3F80 and is stored as 80 3F.
            file.push_back(static_cast<char>(b & 0xFF));
            file.push_back(static_cast<char>(b >> 8));
        }
    }
    // Stops at the first failure, so files written before it remain.
    if (auto s = write_file(folder / "config.json", config.dump(2)); !s) return s;
    if (auto s = write_file(folder / "tokenizer.json", tokenizer.dump(2)); !s) return s;
    return write_file(folder / "model.safetensors", file);
}

}  // namespace quill::fixtures
