/*
 * Builds a small llama-style GGUF in memory and writes it in one go. The options are checked
 * first, then the vocabulary is made, since its size sets the shape of the embedding and output
 * matrices. Metadata follows, then a list of tensor specs that is walked twice: once to size the
 * memory pool and once to create and fill the tensors. The caller's extend hook runs last before
 * the write. Token ids are positions in the vocabulary, so the order of additions is part of the
 * file's content.
 */
#include "tiny_gguf.hpp"

#include <cmath>
#include <cstring>
#include <memory>
#include <set>
#include <vector>

#include "ggml.h"
#include "gguf.h"
#include "fixture_prng.hpp"

namespace quill::fixtures {
namespace {

// llama_token_type values of the GGUF vocabulary.
constexpr std::int32_t k_normal = 1, k_unknown = 2, k_control = 3, k_byte = 6;

// The three vectors run in parallel and a token's index is its id, so they must grow together.
struct Vocab {
    std::vector<std::string> tokens;
    std::vector<float> scores;
    std::vector<std::int32_t> types;
    std::set<std::string> seen;

    void add(const std::string& t, float score, std::int32_t type) {
        // The first addition of a piece wins and keeps its score and type. Prefixes repeat often,
        // such as "th" from "the", "that" and "they", and must not take a second id.
        if (!seen.insert(t).second) return;
        tokens.push_back(t);
        scores.push_back(score);
        types.push_back(type);
    }
};

const char* const k_words[] = {
    "hello", "world", "the", "a", "and", "of", "to", "in", "is", "it", "that", "scene", "script", "film",
    "shot", "camera", "night", "day", "int", "ext", "cut", "fade", "she", "he", "they", "says", "looks",
    "walks", "door", "room", "light", "dark", "yes", "no", "one", "two", "three", "true", "false", "null",
    "name", "value", "answer", "user", "assistant", "system", "story", "end",
};

Vocab make_vocab(const TinyModelOptions& o) {
    Vocab v;
    // The first three must stay at ids 0, 1 and 2, which the metadata names as unknown, begin and
    // end of text. Extra control tokens shift what follows: "<0x00>" has id 5 without them and id
    // 10 with five.
    v.add("<unk>", 0.0f, k_unknown);
    v.add("<s>", 0.0f, k_control);
    v.add("</s>", 0.0f, k_control);
    v.add("<|im_start|>", 0.0f, k_control);
    v.add("<|im_end|>", 0.0f, k_control);
    for (const auto& t : o.control_tokens) v.add(t, 0.0f, k_control);
    for (int b = 0; b < 256; ++b) {
        char name[8];
        std::snprintf(name, sizeof name, "<0x%02X>", b);
        v.add(name, 0.0f, k_byte);
    }
    const std::string space = "\xe2\x96\x81";  // U+2581, SPM's word boundary
    v.add(space, -1.0f, k_normal);
    for (char c = 'a'; c <= 'z'; ++c) v.add(std::string(1, c), -1.0f, k_normal);
    for (char c = '0'; c <= '9'; ++c) v.add(std::string(1, c), -1.0f, k_normal);
    for (const char* p : {"{", "}", "\"", ":", ",", "[", "]", ".", "!", "?", "-"}) v.add(p, -1.0f, k_normal);
    std::vector<std::string> words(std::begin(k_words), std::end(k_words));
    for (std::uint32_t i = 0; i < o.extra_words; ++i) words.push_back("w" + std::to_string(i));
    for (const auto& w : words) {
        // SPM joins neighbouring pieces only if the result is itself a token, so each prefix is
        // needed to build a word from the left. For "the" the pieces with the word boundary score
        // 1, 2 and 3, while "th" and "the" score 1.5 and 2.5. Single letters are already in at -1.
        for (std::size_t len = 1; len <= w.size(); ++len) {
            // Longer pieces score higher, so merges prefer whole words.
            v.add(space + w.substr(0, len), static_cast<float>(len), k_normal);
            if (len >= 2) v.add(w.substr(0, len), static_cast<float>(len) - 0.5f, k_normal);
        }
    }
    return v;
}

struct CtxFree {
    void operator()(ggml_context* c) const { ggml_free(c); }
};
struct GgufFree {
    void operator()(gguf_context* c) const { gguf_free(c); }
};

ggml_type to_ggml(WeightType t) {
    switch (t) {
        case WeightType::f32: return GGML_TYPE_F32;
        case WeightType::f16: return GGML_TYPE_F16;
        case WeightType::q8_0: return GGML_TYPE_Q8_0;
    }
    return GGML_TYPE_F32;
}

// This numbering differs from ggml_type, where Q8_0 is 8, so one can't be cast to the other. Keep
// the cases in step with to_ggml.
std::uint32_t file_type(WeightType t) {
    switch (t) {
        case WeightType::f32: return 0;
        case WeightType::f16: return 1;
        case WeightType::q8_0: return 7;
    }
    return 0;
}

}  // namespace

std::uint32_t tiny_vocab_size(const TinyModelOptions& options) {
    // Builds the whole vocabulary to count it, because duplicates are dropped on the way.
    return static_cast<std::uint32_t>(make_vocab(options).tokens.size());
}

Status write_tiny_llama_gguf(const std::filesystem::path& path, const TinyModelOptions& o) {
    // The zero tests come first to keep the remainders from dividing by zero.
    if (o.n_head == 0 || o.n_head_kv == 0 || o.n_embd % o.n_head != 0 || o.n_head % o.n_head_kv != 0)
        return fail("tiny model: heads must divide the embedding and each other");
    const Vocab vocab = make_vocab(o);
    const std::int64_t n_vocab = static_cast<std::int64_t>(vocab.tokens.size());
    const std::int64_t n_embd = o.n_embd, n_ff = o.n_ff;
    // With the defaults a head is 64 / 4 = 16 wide, and the two key/value heads together are 16 *
    // 2 = 32.
    const std::int64_t head_dim = n_embd / o.n_head;
    const std::int64_t n_embd_kv = head_dim * o.n_head_kv;
    const ggml_type wtype = to_ggml(o.type);
    // Q8_0 stores 32 values per block. Every matrix below has rows of n_embd or n_ff values, so
    // these two tests cover them all.
    if (wtype == GGML_TYPE_Q8_0 && (n_embd % 32 != 0 || n_ff % 32 != 0))
        return fail("tiny model: Q8_0 needs rows that are a multiple of 32");

    std::unique_ptr<gguf_context, GgufFree> gguf(gguf_init_empty());
    gguf_context* g = gguf.get();
    const std::string arch = o.architecture;
    // The second architecture adds query and key norms to each block and uses its own key prefix.
    const bool qk_norm = arch == "hunyuan_vl";
    if (arch != "llama" && !qk_norm) return fail("tiny model: unknown architecture " + arch);
    const auto key = [&arch](const char* name) { return arch + "." + name; };
    gguf_set_val_str(g, "general.architecture", arch.c_str());
    gguf_set_val_str(g, "general.name", o.name.c_str());
    gguf_set_val_u32(g, "general.file_type", file_type(o.type));
    gguf_set_val_u32(g, key("context_length").c_str(), o.n_ctx_train);
    gguf_set_val_u32(g, key("embedding_length").c_str(), o.n_embd);
    gguf_set_val_u32(g, key("block_count").c_str(), o.n_layer);
    gguf_set_val_u32(g, key("feed_forward_length").c_str(), o.n_ff);
    gguf_set_val_u32(g, key("attention.head_count").c_str(), o.n_head);
    gguf_set_val_u32(g, key("attention.head_count_kv").c_str(), o.n_head_kv);
    gguf_set_val_u32(g, key("rope.dimension_count").c_str(), static_cast<std::uint32_t>(head_dim));
    gguf_set_val_f32(g, key("attention.layer_norm_rms_epsilon").c_str(), 1e-5f);
    gguf_set_val_u32(g, key("vocab_size").c_str(), static_cast<std::uint32_t>(n_vocab));
    if (!o.rope_sections.empty())
        gguf_set_arr_data(g, key("rope.dimension_sections").c_str(), GGUF_TYPE_INT32, o.rope_sections.data(),
                          o.rope_sections.size());

    gguf_set_val_str(g, "tokenizer.ggml.model", "llama");
    // The pointers borrow from the vocabulary's strings, which stay unchanged and outlive the
    // call.
    std::vector<const char*> token_ptrs;
    for (const auto& t : vocab.tokens) token_ptrs.push_back(t.c_str());
    gguf_set_arr_str(g, "tokenizer.ggml.tokens", token_ptrs.data(), token_ptrs.size());
    gguf_set_arr_data(g, "tokenizer.ggml.scores", GGUF_TYPE_FLOAT32, vocab.scores.data(), vocab.scores.size());
    gguf_set_arr_data(g, "tokenizer.ggml.token_type", GGUF_TYPE_INT32, vocab.types.data(), vocab.types.size());
    gguf_set_val_u32(g, "tokenizer.ggml.unknown_token_id", 0);
    gguf_set_val_u32(g, "tokenizer.ggml.bos_token_id", 1);
    gguf_set_val_u32(g, "tokenizer.ggml.eos_token_id", 2);
    gguf_set_val_bool(g, "tokenizer.ggml.add_bos_token", true);
    gguf_set_val_bool(g, "tokenizer.ggml.add_eos_token", false);
    if (!o.chat_template.empty()) gguf_set_val_str(g, "tokenizer.chat_template", o.chat_template.c_str());

    // Dimensions are in ggml's order: ne0 is the row length, meaning the input width, and ne1 the
    // number of rows. So ffn_down has ne0 = n_ff and ne1 = n_embd.
    struct Spec {
        std::string name;
        std::int64_t ne0, ne1;
        bool is_norm;
    };
    std::vector<Spec> specs;
    specs.push_back({"token_embd.weight", n_embd, n_vocab, false});
    specs.push_back({"output_norm.weight", n_embd, 1, true});
    specs.push_back({"output.weight", n_embd, n_vocab, false});
    for (std::uint32_t l = 0; l < o.n_layer; ++l) {
        const std::string b = "blk." + std::to_string(l) + ".";
        specs.push_back({b + "attn_norm.weight", n_embd, 1, true});
        specs.push_back({b + "attn_q.weight", n_embd, n_embd, false});
        specs.push_back({b + "attn_k.weight", n_embd, n_embd_kv, false});
        specs.push_back({b + "attn_v.weight", n_embd, n_embd_kv, false});
        specs.push_back({b + "attn_output.weight", n_embd, n_embd, false});
        if (qk_norm) {
            // These norms act on a single head, hence head_dim rather than n_embd.
            specs.push_back({b + "attn_q_norm.weight", head_dim, 1, true});
            specs.push_back({b + "attn_k_norm.weight", head_dim, 1, true});
        }
        specs.push_back({b + "ffn_norm.weight", n_embd, 1, true});
        specs.push_back({b + "ffn_gate.weight", n_embd, n_ff, false});
        specs.push_back({b + "ffn_up.weight", n_embd, n_ff, false});
        specs.push_back({b + "ffn_down.weight", n_ff, n_embd, false});
    }

    std::size_t bytes = 0;
    for (const auto& s : specs) {
        const ggml_type t = s.is_norm ? GGML_TYPE_F32 : wtype;
        // Room for the data, ggml's bookkeeping and some padding per tensor. An F32 ffn_up of 64 x
        // 128 needs 32768 bytes of data; in Q8_0 a row is two blocks of 34 bytes, so 8704.
        bytes += ggml_row_size(t, s.ne0) * static_cast<std::size_t>(s.ne1) + ggml_tensor_overhead() + 64;
    }
    // The extra 2 MiB leave space for tensors the extend hook creates in the same pool. The last
    // field, no_alloc, is false so that each tensor gets its data memory at once.
    ggml_init_params params{bytes + (2u << 20), nullptr, false};
    std::unique_ptr<ggml_context, CtxFree> ctx(ggml_init(params));
    if (!ctx) return fail("tiny model: cannot allocate the tensor context");

    Prng rng{o.seed};
    std::vector<float> row;
    for (const auto& s : specs) {
        const ggml_type t = s.is_norm ? GGML_TYPE_F32 : wtype;
        ggml_tensor* tensor = s.ne1 == 1 && s.is_norm ? ggml_new_tensor_1d(ctx.get(), t, s.ne0)
                                                      : ggml_new_tensor_2d(ctx.get(), t, s.ne0, s.ne1);
        ggml_set_name(tensor, s.name.c_str());
        // Rows of 64 values give a scale of 0.125, so longer rows don't produce larger sums.
        const float scale = 1.0f / std::sqrt(static_cast<float>(s.ne0));
        std::vector<float> values(static_cast<std::size_t>(s.ne0 * s.ne1));
        // Norms are all ones and draw nothing from the generator. Values are made as floats before
        // conversion, so the same options and seed give the same network in each weight type,
        // apart from rounding.
        for (auto& x : values) x = s.is_norm ? 1.0f : rng.symmetric() * scale;
        if (t == GGML_TYPE_F32) {
            std::memcpy(tensor->data, values.data(), values.size() * sizeof(float));
        } else if (t == GGML_TYPE_F16) {
            ggml_fp32_to_fp16_row(values.data(), static_cast<ggml_fp16_t*>(tensor->data),
                                  static_cast<std::int64_t>(values.size()));
        } else {
            // The arguments after the data are the first element, the row count and the row
            // length.
            ggml_quantize_chunk(t, values.data(), tensor->data, 0, s.ne1, s.ne0, nullptr);
        }
        gguf_add_tensor(g, tensor);
    }

    // Must run while the pool is alive and before the write, since the tensors' data is read from
    // the pool then.
    if (o.extend) o.extend(g, ctx.get());
    if (!gguf_write_to_file(g, path.c_str(), false)) return fail("tiny model: cannot write " + path.string());
    return {};
}

}  // namespace quill::fixtures
