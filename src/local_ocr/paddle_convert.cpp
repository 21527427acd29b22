/*
 * Converts a PaddleOCR-VL checkpoint into the two forms that llama.cpp loads. The language model
 * is described by GGUF metadata kept in memory, and its tensors are filled by a callback that
 * copies them from the safetensors file. The vision encoder becomes a GGUF projector file, written
 * as header first and tensor data after. Both halves use tables that map llama.cpp's tensor names
 * to the checkpoint's, and both check sizes against the checkpoint before relying on them.
 * Matrices keep their 16-bit types where they can, and the remaining tensors become F32.
 */
#include "local_ocr/paddle_convert.hpp"

#include <fcntl.h>

#include <cstdio>
#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/durable_file.hpp"
#include "core/io_result.hpp"
#include "ggml-backend.h"
#include "ggml.h"
#include "gguf.h"
#include "llama.h"
#include "core/unique_fd.hpp"
#include "local_ai/llama_support.hpp"
#include "local_ocr/paddle_tensor_names.hpp"
#include "local_ocr/transformer_input.hpp"

namespace quill::local_ocr {
namespace {

namespace fs = std::filesystem;
using ml::Dtype;
using ml::SafetensorsFile;
using ml::TensorInfo;

struct GgufFree {
    void operator()(gguf_context* c) const { gguf_free(c); }
};
struct CtxFree {
    void operator()(ggml_context* c) const { ggml_free(c); }
};
using GgufPtr = std::unique_ptr<gguf_context, GgufFree>;
using CtxPtr = std::unique_ptr<ggml_context, CtxFree>;

// llama_token_type values of a GGUF vocabulary.
constexpr std::int32_t k_normal = 1, k_unknown = 2, k_control = 3, k_unused = 5, k_byte = 6;

// Matches the six characters of a byte piece such as <0x0A>: the prefix fills indexes 0 to 2, the
// two hex digits 3 and 4, the bracket 5. The length test comes first, so the indexing stays in
// range.
bool is_byte_token(const std::string& t) {
    return t.size() == 6 && t.starts_with("<0x") && t.back() == '>' && std::isxdigit(static_cast<unsigned char>(t[3])) &&
           std::isxdigit(static_cast<unsigned char>(t[4]));
}

// The stored shape (outermost first) the encoder's graph needs for one of
// the projector's tensors; a 0 stands for any positive size.
std::vector<std::uint64_t> vision_tensor_shape(const std::string& ours, const PaddleConfig& config) {
    const PaddleVisionConfig& v = config.vision;
    const std::uint64_t vh = v.hidden_size, vf = v.intermediate_size, p = v.patch_size;
    // The projector joins merge by merge neighbouring patches into one vector: a width of 1152 and
    // a merge of 2 give 1152 * 2 * 2 = 4608.
    const std::uint64_t merged = vh * config.merge() * config.merge(), h = config.text.hidden_size;
    const bool weight = ours.ends_with(".weight");
    const auto has = [&](const char* part) { return ours.find(part) != std::string::npos; };
    if (ours == "v.patch_embd.weight") return {vh, 3, p, p};
    // The number of positions depends on the checkpoint, so any positive count is accepted and the
    // width alone is fixed.
    if (ours == "v.position_embd.weight") return {0, vh};
    if (ours.starts_with("mm.1.")) return weight ? std::vector<std::uint64_t>{merged, merged} : std::vector<std::uint64_t>{merged};
    if (ours.starts_with("mm.2.")) return weight ? std::vector<std::uint64_t>{h, merged} : std::vector<std::uint64_t>{h};
    // Weights are stored as output by input, so ffn_up, from vh to vf, is {vf, vh} and ffn_down is
    // the reverse. A bias has the output size.
    if (has(".ffn_up.")) return weight ? std::vector<std::uint64_t>{vf, vh} : std::vector<std::uint64_t>{vf};
    if (has(".ffn_down.")) return weight ? std::vector<std::uint64_t>{vh, vf} : std::vector<std::uint64_t>{vh};
    if (weight && (has(".attn_q.") || has(".attn_k.") || has(".attn_v.") || has(".attn_out.")))
        return {vh, vh};
    return {vh};  // biases, layer norms and the patch embedding's bias
}

// The projector's tensors: our name, the checkpoint's, and the shape.
struct VisionTensor {
    std::string ours;
    std::string theirs;
    std::vector<std::uint64_t> shape;
};

std::vector<VisionTensor> vision_tensors(const PaddleConfig& config) {
    std::vector<VisionTensor> m;
    for (auto& [ours, theirs] : paddle_vision_tensor_names(config.vision))
        m.push_back({ours, theirs, vision_tensor_shape(ours, config)});
    return m;
}

std::string shape_text(const std::vector<std::uint64_t>& shape) {
    std::string s = "[";
    // A 0 in the shape is shown as n, so the expected position table reads [n, 1152] in an error
    // message.
    for (std::size_t i = 0; i < shape.size(); ++i) s += (i ? ", " : "") + (shape[i] ? std::to_string(shape[i]) : "n");
    return s + "]";
}

// The number of dimensions must match too. Against a wanted {0, 1152}, a stored {729, 1152} fits,
// while {0, 1152} and {1152} do not.
bool shape_fits(const std::vector<std::uint64_t>& stored, const std::vector<std::uint64_t>& wanted) {
    if (stored.size() != wanted.size()) return false;
    for (std::size_t i = 0; i < stored.size(); ++i)
        if (wanted[i] ? stored[i] != wanted[i] : stored[i] == 0) return false;
    return true;
}

// Every projector tensor is there with the shape the encoder's graph is
// built for: the multimodal library asserts on a shape it cannot multiply,
// so nothing it would refuse may reach it. The post-encoder norm may be
// left out as a whole.
Status check_vision_tensors(const PaddleConfig& config, const SafetensorsFile& weights) {
    const PaddleVisionConfig& v = config.vision;
    // The picture fitting and the grid check in recognition work with the constant k_patch_size,
    // so another patch size would put them at odds with the encoder.
    if (v.patch_size != k_patch_size)
        return fail("the vision encoder's patch_size " + std::to_string(v.patch_size) + " is not " +
                    std::to_string(k_patch_size));
    // The width is split evenly among the heads: 1152 over 16 heads is 72 each, while 1150 would
    // leave a remainder. The heads are known to be nonzero from parse_paddle_config.
    if (v.hidden_size % v.num_attention_heads != 0)
        return fail("the vision encoder's hidden_size is not a multiple of its heads");
    if (v.intermediate_size == 0) return fail("the vision encoder has no intermediate_size");
    // A layer needs at least one tensor, so the tensor count bounds the layer count. This must
    // precede vision_tensors, which builds a list whose length grows with the layers.
    if (v.num_hidden_layers == 0 || v.num_hidden_layers > weights.tensors().size())
        return fail("the vision encoder's num_hidden_layers does not fit model.safetensors");
    // One half of the norm is enough to count it as present, and then the other half is required
    // as well.
    const bool post_norm = weights.find("visual.vision_model.post_layernorm.weight") ||
                           weights.find("visual.vision_model.post_layernorm.bias");
    for (const VisionTensor& t : vision_tensors(config)) {
        const TensorInfo* info = weights.find(t.theirs);
        if (!info) {
            if (!post_norm && t.ours.starts_with("v.post_ln.")) continue;
            return fail("missing tensor " + t.theirs);
        }
        if (!shape_fits(info->shape, t.shape))
            return fail("tensor " + t.theirs + " has shape " + shape_text(info->shape) + ", expected " +
                        shape_text(t.shape));
    }
    return {};
}

// Matrices keep their stored 16-bit type; everything else (norms, biases,
// embeddings added to activations, the patch convolution) is F32.
ggml_type stored_type(Dtype d, bool matrix) {
    // A 16-bit norm or bias is widened to F32, while a BF16 or F16 matrix keeps its type. Other
    // matrices become F32.
    if (!matrix) return GGML_TYPE_F32;
    if (d == Dtype::BF16) return GGML_TYPE_BF16;
    if (d == Dtype::F16) return GGML_TYPE_F16;
    return GGML_TYPE_F32;
}

// What fill_tensor needs, passed through the loader's untyped user pointer. `names` maps
// llama.cpp's names to the checkpoint's, and `weights` is borrowed, so it must outlive the load.
struct FillState {
    const SafetensorsFile* weights = nullptr;
    std::map<std::string, std::string> names;
    bool use_bias = false;
    // Empty while all is well, otherwise the first failure.
    std::string error;
};

// Called by the model loader for the tensors it makes. It has no return value to fail with, so an
// error is kept in the state for build_paddle_language_model to read after the load.
void fill_tensor(ggml_tensor* tensor, void* user) {
    auto* state = static_cast<FillState*>(user);
    // After the first failure the rest is skipped, so the first cause is not overwritten and no
    // more data is copied for a model that will be thrown away.
    if (!state->error.empty()) return;
    const std::string name = ggml_get_name(tensor);
    const TensorInfo* info = nullptr;
    if (auto it = state->names.find(name); it != state->names.end()) info = state->weights->find(it->second);
    // A checkpoint without an output head shares the embedding table, so the head is filled from
    // that.
    if (!info && name == "output.weight") info = state->weights->find("model.embed_tokens.weight");
    if (!info) {
        // Tensors llama.cpp makes for every model of the architecture
        // without their being in any checkpoint (biases of layers this one
        // has none for, per-tensor scales) take their neutral values: a
        // bias of a model without biases is zero, a scale one. A tensor our
        // table names is the checkpoint's, and it must be there, biases too
        // when the configuration says the layers have them.
        const auto named = state->names.find(name);
        const bool bias = name.ends_with(".bias"), scale = name.ends_with("scale");
        if (named != state->names.end() && !(bias && !state->use_bias)) {
            state->error = "missing tensor " + named->second;
            return;
        }
        if (!bias && !scale) {
            state->error = "missing tensor " + name;
            return;
        }
        // The neutral values are written as floats, so the byte count below is right for an F32
        // tensor alone.
        if (tensor->type != GGML_TYPE_F32) {
            state->error = "unexpected type of " + name;
            return;
        }
        std::vector<float> fill(static_cast<std::size_t>(ggml_nelements(tensor)), scale ? 1.0f : 0.0f);
        ggml_backend_tensor_set(tensor, fill.data(), 0, fill.size() * sizeof(float));
        return;
    }
    if (auto copied = ml::copy_to_ggml(*state->weights, *info, tensor); !copied) state->error = copied.error();
}

struct AddedToken {
    std::uint32_t id;
    std::string content;
    bool special;
};

// An absent or null list means no added tokens, but a malformed entry fails the whole list. The
// type of each value is tested before it is read, because the JSON library throws on a mismatch.
Result<std::vector<AddedToken>> added_tokens(const nlohmann::json& root) {
    std::vector<AddedToken> out;
    auto it = root.find("added_tokens");
    if (it == root.end() || it->is_null()) return out;
    if (!it->is_array()) return fail("`added_tokens` is not a list");
    for (const auto& t : *it) {
        if (!t.is_object()) return fail("malformed added token");
        const auto id = t.find("id"), content = t.find("content"), special = t.find("special");
        // Ids up to 4294967295 fit the 32-bit field; a negative or fractional number is not
        // unsigned to the JSON library and is refused. Whether the id lies within the vocabulary
        // is settled later, when it is placed.
        if (id == t.end() || !id->is_number_unsigned() || id->get<std::uint64_t>() > 0xffffffffu)
            return fail("an added token's `id` is not a token id");
        if (content == t.end() || !content->is_string()) return fail("an added token's `content` is not a string");
        if (special != t.end() && !special->is_boolean()) return fail("an added token's `special` is not true or false");
        // A missing `special` counts as false.
        out.push_back({id->get<std::uint32_t>(), content->get<std::string>(), special != t.end() && special->get<bool>()});
    }
    return out;
}

}  // namespace

// Checks the checkpoint against the configuration, builds the vocabulary, writes the metadata,
// declares the 16-bit matrices and then has llama.cpp create the model, with fill_tensor supplying
// the values. All of it stays in memory, with no file written.
Result<local_ai::LlamaModelPtr> build_paddle_language_model(const PaddleConfig& config, std::string_view tokenizer_json,
                                                  const SafetensorsFile& weights) {
    const PaddleTextConfig& t = config.text;
    nlohmann::json tok = nlohmann::json::parse(tokenizer_json.begin(), tokenizer_json.end(), nullptr, false);
    if (tok.is_discarded() || !tok.is_object()) return fail("tokenizer.json is not a JSON object");
    auto model_vocab = tok.find("model");
    if (model_vocab == tok.end() || !model_vocab->is_object() || !model_vocab->contains("vocab"))
        return fail("tokenizer.json has no vocabulary");

    // The sizes the vocabulary and the layers are made from are the
    // checkpoint's before anything is allocated for them.
    const TensorInfo* embed = weights.find("model.embed_tokens.weight");
    if (!embed) return fail("missing tensor model.embed_tokens.weight");
    // Stored outermost first: one row for each token, as wide as the hidden size. A match ties
    // vocab_size to real data before it sizes the vectors below.
    if (embed->shape != std::vector<std::uint64_t>{t.vocab_size, t.hidden_size})
        return fail("tensor model.embed_tokens.weight has shape " + shape_text(embed->shape) + ", expected " +
                    shape_text({t.vocab_size, t.hidden_size}));
    // The same bound as for the encoder: a layer count above the number of tensors cannot be
    // right.
    if (t.num_hidden_layers == 0 || t.num_hidden_layers > weights.tensors().size())
        return fail("the language model's num_hidden_layers does not fit model.safetensors");

    // The vocabulary by id: the model's pieces, then the added tokens.
    std::vector<std::string> tokens(t.vocab_size);
    // Ids that no piece or added token claims keep this type.
    std::vector<std::int32_t> types(t.vocab_size, k_unused);
    std::vector<float> scores(t.vocab_size, 0.0f);
    const auto& vocab = (*model_vocab)["vocab"];
    // A later call for the same id replaces the earlier one, so added tokens win over the model's
    // pieces. Ids at or above vocab_size are dropped, which keeps the writes inside the vectors.
    auto place = [&](std::uint32_t id, std::string text, std::int32_t type) {
        if (id >= t.vocab_size) return;
        tokens[id] = std::move(text);
        types[id] = type;
    };
    // An object maps piece to id and carries no scores, so they stay at zero. Values that are not
    // unsigned numbers are passed over.
    if (vocab.is_object()) {
        for (auto it = vocab.begin(); it != vocab.end(); ++it)
            if (it->is_number_unsigned()) {
                const std::string piece = it.key();
                place(it->get<std::uint32_t>(), piece, is_byte_token(piece) ? k_byte : k_normal);
            }
    } else if (vocab.is_array()) {  // Unigram: [piece, score] by id
        for (std::size_t id = 0; id < vocab.size(); ++id)
            if (vocab[id].is_array() && vocab[id].size() == 2 && vocab[id][0].is_string()) {
                const std::string piece = vocab[id][0].get<std::string>();
                place(static_cast<std::uint32_t>(id), piece, is_byte_token(piece) ? k_byte : k_normal);
                // `place` guards its own writes but not this one, so the id is tested again. An
                // array longer than the vocabulary would otherwise write past the scores.
                if (id < scores.size() && vocab[id][1].is_number()) scores[id] = vocab[id][1].get<float>();
            }
    }
    auto added = added_tokens(tok);
    if (!added) return fail(std::move(added.error()));
    std::optional<std::uint32_t> unk, bos, eos;
    for (const AddedToken& a : *added) {
        place(a.id, a.content, a.special ? k_control : k_normal);
        // Noted here and applied after the padding step. An <unk> that is found among the model's
        // pieces alone leaves `unk` unset.
        if (a.content == "<unk>") unk = a.id;
    }
    // Gaps get a name made from their id, so they stay distinct: a gap at id 42 becomes [PAD42].
    for (std::uint32_t id = 0; id < t.vocab_size; ++id)
        if (tokens[id].empty()) tokens[id] = "[PAD" + std::to_string(id) + "]";
    // Comes after the added tokens were placed, because <unk> is usually one of them and would
    // otherwise keep the type given there.
    if (unk && *unk < t.vocab_size) types[*unk] = k_unknown;
    // Walks the vocabulary from id 0, so the lowest id wins if a text occurs twice.
    const auto find = [&](std::string_view text) -> std::optional<std::int32_t> {
        for (std::uint32_t id = 0; id < t.vocab_size; ++id)
            if (tokens[id] == text) return static_cast<std::int32_t>(id);
        return std::nullopt;
    };
    // The first name that is found wins, then the second, then id 1.
    bos = static_cast<std::uint32_t>(find("<|begin_of_sentence|>").value_or(find("<s>").value_or(1)));
    // The same rule that ends recognition, so the model's end token and the engine's stop follow
    // one choice.
    eos = static_cast<std::uint32_t>(stop_token(find));

    GgufPtr meta(gguf_init_empty());
    gguf_context* g = meta.get();
    const std::string arch = "paddleocr";
    // Architecture keys carry the architecture's name in front: "block_count" becomes
    // "paddleocr.block_count".
    const auto key = [&arch](const char* name) { return arch + "." + name; };
    gguf_set_val_str(g, "general.architecture", arch.c_str());
    gguf_set_val_str(g, "general.name", "PaddleOCR-VL");
    gguf_set_val_u32(g, key("context_length").c_str(), t.max_position_embeddings);
    gguf_set_val_u32(g, key("embedding_length").c_str(), t.hidden_size);
    gguf_set_val_u32(g, key("block_count").c_str(), t.num_hidden_layers);
    gguf_set_val_u32(g, key("feed_forward_length").c_str(), t.intermediate_size);
    gguf_set_val_u32(g, key("attention.head_count").c_str(), t.num_attention_heads);
    gguf_set_val_u32(g, key("attention.head_count_kv").c_str(), t.num_key_value_heads);
    gguf_set_val_u32(g, key("attention.key_length").c_str(), t.head_dim);
    gguf_set_val_u32(g, key("attention.value_length").c_str(), t.head_dim);
    gguf_set_val_u32(g, key("rope.dimension_count").c_str(), t.head_dim);
    gguf_set_val_f32(g, key("rope.freq_base").c_str(), t.rope_theta);
    gguf_set_val_f32(g, key("attention.layer_norm_rms_epsilon").c_str(), t.rms_norm_eps);
    gguf_set_val_u32(g, key("vocab_size").c_str(), t.vocab_size);
    // The metadata takes four sections and the configuration has three, so the last is zero: 16,
    // 24 and 24 are written as 16, 24, 24, 0.
    const std::int32_t sections[4] = {t.mrope_section[0], t.mrope_section[1], t.mrope_section[2], 0};
    gguf_set_arr_data(g, key("rope.dimension_sections").c_str(), GGUF_TYPE_INT32, sections, 4);
    gguf_set_val_str(g, "tokenizer.ggml.model", "llama");
    std::vector<const char*> token_ptrs;
    token_ptrs.reserve(tokens.size());
    // These pointers borrow from `tokens`, which must not change until gguf_set_arr_str has copied
    // the strings.
    for (const auto& s : tokens) token_ptrs.push_back(s.c_str());
    gguf_set_arr_str(g, "tokenizer.ggml.tokens", token_ptrs.data(), token_ptrs.size());
    gguf_set_arr_data(g, "tokenizer.ggml.scores", GGUF_TYPE_FLOAT32, scores.data(), scores.size());
    gguf_set_arr_data(g, "tokenizer.ggml.token_type", GGUF_TYPE_INT32, types.data(), types.size());
    gguf_set_val_u32(g, "tokenizer.ggml.bos_token_id", *bos);
    gguf_set_val_u32(g, "tokenizer.ggml.eos_token_id", *eos);
    if (unk) gguf_set_val_u32(g, "tokenizer.ggml.unknown_token_id", *unk);
    // The recognition code puts the special ids into the prompt itself, so nothing may be added
    // automatically.
    gguf_set_val_bool(g, "tokenizer.ggml.add_bos_token", false);
    gguf_set_val_bool(g, "tokenizer.ggml.add_eos_token", false);
    gguf_set_val_bool(g, "tokenizer.ggml.add_space_prefix", false);

    // Tensor infos for the matrices that keep their 16-bit type; the loader
    // makes every tensor it finds no info for F32.
    FillState state;
    state.weights = &weights;
    state.names = paddle_text_tensor_names(t);
    state.use_bias = t.use_bias;
    // The last argument turns data allocation off: the context holds tensor descriptions alone,
    // with room for one per name and one to spare.
    CtxPtr infos(ggml_init({ggml_tensor_overhead() * (state.names.size() + 1), nullptr, true}));
    for (const auto& [ours, theirs] : state.names) {
        const TensorInfo* info = weights.find(theirs);
        if (!info && ours == "output.weight") info = weights.find("model.embed_tokens.weight");
        // Missing tensors and those that are not matrices get no info here. The loader makes them
        // F32, and fill_tensor decides whether their absence is an error.
        if (!info || info->shape.size() != 2) continue;
        const ggml_type type = stored_type(info->dtype, true);
        if (type == GGML_TYPE_F32) continue;
        // ggml counts dimensions from the innermost, the checkpoint from the outermost, so the two
        // are swapped: a stored [4096, 1024] becomes 1024 by 4096.
        ggml_tensor* ti = ggml_new_tensor_2d(infos.get(), type, static_cast<std::int64_t>(info->shape[1]),
                                             static_cast<std::int64_t>(info->shape[0]));
        ggml_set_name(ti, ours.c_str());
        gguf_add_tensor(g, ti);
    }

    local_ai::llama_support::init_backend();
    llama_model_params params = llama_model_default_params();
    params.n_gpu_layers = 0;
    local_ai::llama_support::ErrorCapture capture;
    // fill_tensor runs inside this call, so `state` and the borrowed weights need to last no
    // longer than it.
    local_ai::LlamaModelPtr model(llama_model_init_from_user(g, fill_tensor, &state, params));
    // Looked at before the model pointer: a load can return a model although a tensor was not
    // filled, and this message names the actual cause.
    if (!state.error.empty()) return fail(state.error);
    if (!model) return fail(capture.text("llama.cpp refused the language model"));
    return model;
}

namespace {

using FilePtr = std::unique_ptr<FILE, int (*)(FILE*)>;

// Reads errno, so it has to be called right after the failed write, before another call can change
// it.
std::string write_error() { return "cannot write the projector: " + errno_message(); }

// Writes the tensor's values as `type` (its stored bytes, or F32 widened from
// them) and says how many bytes that was. The file is read with pread, a
// piece at a time: a source cut short since it was opened fails the write
// instead of faulting on its mapping, and no tensor is copied whole.
Result<std::size_t> write_tensor(const SafetensorsFile& weights, const TensorInfo& info, ggml_type type, FILE* out) {
    const bool widen = type == GGML_TYPE_F32 && info.dtype != Dtype::F32;
    // The size as written, not as stored: 1000 F16 values take 2000 bytes in the checkpoint and
    // 4000 once widened.
    const std::uint64_t size = widen ? info.elements * sizeof(float) : info.size;
    constexpr std::size_t k_piece = ml::k_f32_step * sizeof(float);
    // A small tensor gets a buffer of its own size, a large one a buffer of one full step. An
    // empty tensor gets none and skips the loop.
    std::vector<std::uint8_t> piece(static_cast<std::size_t>(std::min<std::uint64_t>(k_piece, size)));
    for (std::uint64_t at = 0; at < size; at += piece.size()) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), size - at));
        // read_f32 counts in elements and read_bytes in bytes. The division is exact because each
        // full piece is a whole number of floats.
        auto read = widen ? weights.read_f32(info, at / sizeof(float),
                                             std::span(reinterpret_cast<float*>(piece.data()), n / sizeof(float)))
                          : weights.read_bytes(info, at, std::span(piece.data(), n));
        if (!read) return fail(info.name + ": " + read.error());
        if (std::fwrite(piece.data(), 1, n, out) != n) return fail(write_error());
    }
    // The caller needs the written size to work out the padding that follows.
    return static_cast<std::size_t>(size);
}

// Takes over the stream, and an early return closes it through the pointer's deleter. The tensors
// are checked before the first byte is written, so a checkpoint that does not fit leaves the
// output untouched.
Status write_projector_file(const PaddleConfig& config, const SafetensorsFile& weights, FilePtr out) {
    const PaddleVisionConfig& v = config.vision;
    if (auto checked = check_vision_tensors(config, weights); !checked) return checked;
    const auto names = vision_tensors(config);

    GgufPtr meta(gguf_init_empty());
    gguf_context* g = meta.get();
    gguf_set_val_str(g, "general.architecture", "clip");
    gguf_set_val_str(g, "general.name", "PaddleOCR-VL vision");
    gguf_set_val_u32(g, "general.file_type", 1);
    gguf_set_val_bool(g, "clip.has_vision_encoder", true);
    gguf_set_val_str(g, "clip.projector_type", "paddleocr");
    gguf_set_val_bool(g, "clip.use_gelu", true);
    gguf_set_val_u32(g, "clip.vision.embedding_length", v.hidden_size);
    gguf_set_val_u32(g, "clip.vision.feed_forward_length", v.intermediate_size);
    gguf_set_val_u32(g, "clip.vision.block_count", v.num_hidden_layers);
    gguf_set_val_u32(g, "clip.vision.attention.head_count", v.num_attention_heads);
    // The projector's output is as wide as the language model's embeddings, which lets the picture
    // stand in for tokens. The shape wanted for mm.2 enforces the same width.
    gguf_set_val_u32(g, "clip.vision.projection_dim", config.text.hidden_size);
    gguf_set_val_f32(g, "clip.vision.attention.layer_norm_epsilon", v.layer_norm_eps);
    gguf_set_val_u32(g, "clip.vision.patch_size", v.patch_size);
    gguf_set_val_u32(g, "clip.vision.image_size", 1680);  // the side of the largest picture's square
    gguf_set_val_u32(g, "clip.vision.spatial_merge_size", config.merge());
    gguf_set_val_u32(g, "clip.vision.image_min_pixels", static_cast<std::uint32_t>(k_transformer_min_pixels));
    gguf_set_val_u32(g, "clip.vision.image_max_pixels", static_cast<std::uint32_t>(k_transformer_max_pixels));
    // Mean and deviation of one half map a channel from 0..1 to -1..1: black becomes (0 - 0.5) /
    // 0.5 = -1 and white becomes 1.
    const float half[3] = {0.5f, 0.5f, 0.5f};
    gguf_set_arr_data(g, "clip.vision.image_mean", GGUF_TYPE_FLOAT32, half, 3);
    gguf_set_arr_data(g, "clip.vision.image_std", GGUF_TYPE_FLOAT32, half, 3);

    struct Planned {
        const TensorInfo* info;
        ggml_type type;
    };
    // Kept in the order of the gguf_add_tensor calls. The header's offsets follow that order, so
    // the data has to be written in it too.
    std::vector<Planned> planned;
    CtxPtr infos(ggml_init({ggml_tensor_overhead() * (names.size() + 1), nullptr, true}));
    for (const VisionTensor& named : names) {
        const std::string& ours = named.ours;
        const TensorInfo* info = weights.find(named.theirs);
        if (!info) continue;  // the post-encoder norm left out (checked above)
        // Dimensions are reversed for ggml: a stored [1152, 3, 14, 14] becomes 14, 14, 3, 1152.
        // The shape check has already limited them to the four slots, and unused ones stay 1.
        std::int64_t ne[4] = {1, 1, 1, 1};
        for (std::size_t i = 0; i < info->shape.size(); ++i)
            ne[i] = static_cast<std::int64_t>(info->shape[info->shape.size() - 1 - i]);
        // The position table has two dimensions but is added to activations, not multiplied, so it
        // is treated as no matrix and becomes F32.
        const bool matrix = info->shape.size() == 2 && ours != "v.position_embd.weight";
        const ggml_type type = stored_type(info->dtype, matrix);
        ggml_tensor* ti = ggml_new_tensor(infos.get(), type, static_cast<int>(info->shape.size()), ne);
        ggml_set_name(ti, ours.c_str());
        gguf_add_tensor(g, ti);
        planned.push_back({info, type});
    }

    // The header can be written ahead of the data because the offsets follow from the types and
    // shapes alone.
    std::vector<std::uint8_t> head(gguf_get_meta_size(g));
    gguf_get_meta_data(g, head.data());
    if (std::fwrite(head.data(), 1, head.size(), out.get()) != head.size()) return fail(write_error());
    const std::size_t alignment = gguf_get_alignment(g);
    const std::uint8_t pad[64] = {};
    for (const Planned& p : planned) {
        auto written = write_tensor(weights, *p.info, p.type, out.get());
        if (!written) return fail(std::move(written.error()));
        // Pads each tensor to the alignment where the header expects the next one. With an
        // alignment of 32, 100 bytes leave 4 over and get 28 zeros; 96 bytes leave none, and the
        // outer remainder turns the 32 into 0. An alignment above 64 takes several rounds.
        for (std::size_t left = (alignment - *written % alignment) % alignment; left > 0;) {
            const std::size_t n = std::min(left, sizeof pad);
            if (std::fwrite(pad, 1, n, out.get()) != n) return fail(write_error());
            left -= n;
        }
    }
    // Buffered bytes may meet a full disk only now, so the flush is checked like the writes were.
    if (std::fflush(out.get()) != 0) return fail(write_error());
    // Released first, so the deleter does not close the stream a second time. The result is
    // checked because closing can report a write error too.
    if (std::fclose(out.release()) != 0) return fail(write_error());
    return {};
}

}  // namespace

// Writes through the descriptor version below and commits the file at the end; an error before
// that returns without a commit.
Status write_paddle_projector(const PaddleConfig& config, const SafetensorsFile& weights, const fs::path& path) {
    // Whole or not at all: a write that fails (a source cut short, a full
    // disk) leaves nothing under `path`.
    auto file = DurableFile::create(path, {.mode = 0600});
    if (!file) return fail("cannot write the projector: " + file.error().code.message());
    if (auto written = write_paddle_projector(config, weights, file->fd()); !written) return written;
    if (auto placed = file->commit(); !placed) return fail("cannot write the projector: " + placed.error().code.message());
    return {};
}

// Writing begins at the descriptor's current offset. The duplicate shares that offset, so the
// caller's descriptor stands at the end of the data afterwards.
Status write_paddle_projector(const PaddleConfig& config, const SafetensorsFile& weights, int fd) {
    // The stream owns a duplicate, so the caller's descriptor stays open.
    UniqueFd copy(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    if (!copy) return fail("cannot write the projector: " + errno_message());
    FilePtr out(::fdopen(copy.get(), "wb"), &std::fclose);
    if (!out) return fail("cannot write the projector: " + errno_message());
    // The stream owns the descriptor from here on, so the wrapper must let go or it would be
    // closed twice. Had fdopen failed, the wrapper would still have closed it.
    copy.release();
    return write_projector_file(config, weights, std::move(out));
}

}  // namespace quill::local_ocr
