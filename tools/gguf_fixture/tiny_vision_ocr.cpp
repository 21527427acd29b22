/*
 * Builds small GGUF files from lists of tensor specs. Each projector writer lists names, shapes
 * and fills, sets the metadata keys on an empty GGUF context, then passes both to write_tensors,
 * which allocates, fills and saves. One generator runs through the random tensors in list order,
 * so that order is part of the output. The folder writer takes the language model's width from the
 * text options and gives it to the projector, which keeps the two files compatible.
 */
#include "tiny_vision_ocr.hpp"

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ggml.h"
#include "gguf.h"
#include "fixture_prng.hpp"

namespace quill::fixtures {
namespace {

// Lets unique_ptr release the C handle on every return path, early failures included.
struct CtxFree {
    void operator()(ggml_context* c) const { ggml_free(c); }
};
struct GgufFree {
    void operator()(gguf_context* c) const { gguf_free(c); }
};

// Norm weights are ones and biases zeros, so at first a norm only normalises and a bias adds
// nothing.
enum class Fill { random, ones, zeros };

struct Spec {
    // Dimensions follow ggml order, innermost first: a matrix {e, f} takes e inputs to f outputs.
    std::string name;
    std::vector<std::int64_t> ne;
    Fill fill;
};

// Adds the tensors of `specs` to `g`, filled from the PRNG, and writes the
// file.
Status write_tensors(gguf_context* g, const std::vector<Spec>& specs, std::uint64_t seed,
                     const std::filesystem::path& path, const char* what) {
    // A ggml context is a fixed-size arena, so the total is measured before anything is allocated.
    // A {32, 64} tensor counts 2048 * 4 = 8192 data bytes, plus its header and 64 bytes of slack.
    std::size_t bytes = 0;
    for (const Spec& s : specs) {
        std::size_t n = 1;
        for (auto d : s.ne) n *= static_cast<std::size_t>(d);
        bytes += n * sizeof(float) + ggml_tensor_overhead() + 64;
    }
    // The final false (no_alloc) makes ggml reserve the data as well, so tensor->data can be
    // written directly below.
    ggml_init_params params{bytes + (1u << 20), nullptr, false};
    std::unique_ptr<ggml_context, CtxFree> ctx(ggml_init(params));
    if (!ctx) return fail(std::string(what) + ": cannot allocate the tensor context");
    Prng rng{seed};
    for (const Spec& s : specs) {
        ggml_tensor* tensor = ggml_new_tensor(ctx.get(), GGML_TYPE_F32, static_cast<int>(s.ne.size()), s.ne.data());
        ggml_set_name(tensor, s.name.c_str());
        const std::int64_t n = ggml_nelements(tensor);
        // Fan-in scaling keeps activations near unit size through the layers.
        const std::int64_t fan_in = s.ne.size() == 4 ? s.ne[0] * s.ne[1] * s.ne[2] : s.ne[0];
        // A {16, 16, 3, 32} patch kernel has fan-in 768 and scale of about 0.036; a {32, 64}
        // matrix has fan-in 32 and about 0.177.
        const float scale = 1.0f / std::sqrt(static_cast<float>(fan_in));
        auto* data = static_cast<float*>(tensor->data);
        // Constant fills draw nothing from the generator, so adding or removing such a tensor
        // leaves the random weights unchanged.
        for (std::int64_t i = 0; i < n; ++i)
            data[i] = s.fill == Fill::ones ? 1.0f : s.fill == Fill::zeros ? 0.0f : rng.symmetric() * scale;
        // The GGUF context keeps a pointer to the data, not a copy, so ctx must stay alive until
        // the file is written.
        gguf_add_tensor(g, tensor);
    }
    if (!gguf_write_to_file(g, path.c_str(), false)) return fail(std::string(what) + ": cannot write " + path.string());
    return {};
}

}  // namespace

// Fields not set here keep the defaults of TinyModelOptions.
TinyModelOptions tiny_hunyuan_text_options(std::uint32_t n_ctx_train) {
    TinyModelOptions o;
    o.architecture = "hunyuan_vl";
    o.name = "tiny-vision-ocr";
    o.n_embd = 64;
    o.n_head = 4;
    o.n_head_kv = 2;
    o.n_ctx_train = n_ctx_train;
    // The sections sum to 8, half of the head width 64 / 4 = 16, because rotary positions turn
    // values in pairs. Changing n_embd or n_head means changing these too.
    o.rope_sections = {2, 2, 2, 2};
    o.chat_template = "";
    // These names contain full-width bars and block characters, so an ASCII spelling would be a
    // different token.
    o.control_tokens = {"<｜hy_begin▁of▁sentence｜>", "<｜hy_place▁holder▁no▁3｜>", "<｜hy_User｜>",
                        "<｜hy_place▁holder▁no▁100｜>", "<｜hy_place▁holder▁no▁101｜>"};
    return o;
}

Status write_tiny_hunyuan_projector(const std::filesystem::path& path, const TinyProjectorOptions& o) {
    const std::int64_t e = o.n_embd, f = o.n_ff, t = o.text_embd, p = o.patch_size;
    const std::int64_t h1 = o.merger_hidden, h2 = o.merger_out;
    // The position table has one row per grid cell, 16 for a side of 4. One factor is widened
    // first so that the product cannot wrap at 32 bits.
    std::vector<Spec> specs{
        {"v.patch_embd.weight", {p, p, 3, e}, Fill::random},
        {"v.patch_embd.bias", {e}, Fill::zeros},
        {"v.position_embd.weight", {e, std::int64_t{o.n_grid} * o.n_grid}, Fill::random},
    };
    // The head count alters no shape here; it appears only in the metadata.
    for (std::uint32_t l = 0; l < o.n_layer; ++l) {
        const std::string b = "v.blk." + std::to_string(l) + ".";
        for (const char* w : {"attn_q", "attn_k", "attn_v", "attn_out"}) {
            specs.push_back({b + w + ".weight", {e, e}, Fill::random});
            specs.push_back({b + w + ".bias", {e}, Fill::zeros});
        }
        for (const char* n : {"ln1", "ln2"}) {
            specs.push_back({b + n + ".weight", {e}, Fill::ones});
            specs.push_back({b + n + ".bias", {e}, Fill::zeros});
        }
        specs.push_back({b + "ffn_up.weight", {e, f}, Fill::random});
        specs.push_back({b + "ffn_up.bias", {f}, Fill::zeros});
        specs.push_back({b + "ffn_down.weight", {f, e}, Fill::random});
        specs.push_back({b + "ffn_down.bias", {e}, Fill::zeros});
    }
    specs.push_back({"mm.pre_norm.weight", {e}, Fill::ones});
    // The 2 x 2 kernel goes with spatial_merge_size below, so change them together. Widths chain
    // from e to h1 to h2, and mm.model.fc then takes h2 to t.
    specs.push_back({"mm.0.weight", {2, 2, e, h1}, Fill::random});
    specs.push_back({"mm.0.bias", {h1}, Fill::zeros});
    specs.push_back({"mm.2.weight", {1, 1, h1, h2}, Fill::random});
    specs.push_back({"mm.2.bias", {h2}, Fill::zeros});
    // This vector has the merger's output width, so it belongs before the final projection;
    // image_begin and image_end have width t and belong after it.
    specs.push_back({"v.image_newline", {h2}, Fill::random});
    specs.push_back({"mm.model.fc.weight", {h2, t}, Fill::random});
    specs.push_back({"mm.model.fc.bias", {t}, Fill::zeros});
    specs.push_back({"mm.image_begin", {t}, Fill::random});
    specs.push_back({"mm.image_end", {t}, Fill::random});
    specs.push_back({"mm.post_norm.weight", {t}, Fill::ones});
    if (o.padding_floats > 0)
        specs.push_back({"v.padding", {static_cast<std::int64_t>(o.padding_floats)}, Fill::zeros});

    std::unique_ptr<gguf_context, GgufFree> gguf(gguf_init_empty());
    gguf_context* g = gguf.get();
    gguf_set_val_str(g, "general.architecture", "clip");
    gguf_set_val_str(g, "general.name", "tiny-vision-ocr-projector");
    gguf_set_val_u32(g, "general.file_type", 0);
    gguf_set_val_bool(g, "clip.has_vision_encoder", true);
    gguf_set_val_str(g, "clip.projector_type", "hunyuanvl");
    gguf_set_val_bool(g, "clip.use_gelu", true);
    // The size keys must repeat the values that shaped the tensors above, since a loader compares
    // the two.
    gguf_set_val_u32(g, "clip.vision.embedding_length", o.n_embd);
    gguf_set_val_u32(g, "clip.vision.attention.head_count", o.n_head);
    gguf_set_val_u32(g, "clip.vision.feed_forward_length", o.n_ff);
    gguf_set_val_u32(g, "clip.vision.block_count", o.n_layer);
    gguf_set_val_u32(g, "clip.vision.projection_dim", o.text_embd);
    gguf_set_val_f32(g, "clip.vision.attention.layer_norm_epsilon", 1e-6f);
    // With 16-pixel patches and a grid side of 4 this is 64 pixels, the side the position table
    // covers.
    gguf_set_val_u32(g, "clip.vision.image_size", o.patch_size * o.n_grid);
    gguf_set_val_u32(g, "clip.vision.patch_size", o.patch_size);
    gguf_set_val_u32(g, "clip.vision.spatial_merge_size", 2);
    // Both limits are areas, not sides: the defaults 1024 and 16384 are 32 x 32 and 128 x 128.
    gguf_set_val_u32(g, "clip.vision.image_min_pixels", o.min_pixels);
    gguf_set_val_u32(g, "clip.vision.image_max_pixels", o.max_pixels);
    // Mean and deviation of 0.5 map channel values from 0..1 to -1..1, one entry for each of the
    // patch kernel's 3 input channels.
    const float half[3] = {0.5f, 0.5f, 0.5f};
    gguf_set_arr_data(g, "clip.vision.image_mean", GGUF_TYPE_FLOAT32, half, 3);
    gguf_set_arr_data(g, "clip.vision.image_std", GGUF_TYPE_FLOAT32, half, 3);

    return write_tensors(g, specs, o.seed, path, "tiny projector");
}

// Only the output width can be chosen; the other sizes and the seed are fixed, so one text_embd
// gives one file.
Status write_tiny_audio_projector(const std::filesystem::path& path, std::uint32_t text_embd) {
    const std::int64_t e = 32, f = 64, mels = 80, t = text_embd;
    // The encoder's positions cover the 1,500 frames of the library's warm-up.
    const std::int64_t positions = 1500;
    // The key projection has no bias, unlike query, value and output. Convolution biases are {1,
    // e} so that they broadcast along time.
    std::vector<Spec> specs{
        {"a.conv1d.1.weight", {3, mels, e}, Fill::random},
        {"a.conv1d.1.bias", {1, e}, Fill::zeros},
        {"a.conv1d.2.weight", {3, e, e}, Fill::random},
        {"a.conv1d.2.bias", {1, e}, Fill::zeros},
        {"a.position_embd.weight", {e, positions}, Fill::random},
        {"a.blk.0.attn_q.weight", {e, e}, Fill::random},
        {"a.blk.0.attn_q.bias", {e}, Fill::zeros},
        {"a.blk.0.attn_k.weight", {e, e}, Fill::random},
        {"a.blk.0.attn_v.weight", {e, e}, Fill::random},
        {"a.blk.0.attn_v.bias", {e}, Fill::zeros},
        {"a.blk.0.attn_out.weight", {e, e}, Fill::random},
        {"a.blk.0.attn_out.bias", {e}, Fill::zeros},
        {"a.blk.0.ln1.weight", {e}, Fill::ones},
        {"a.blk.0.ln1.bias", {e}, Fill::zeros},
        {"a.blk.0.ln2.weight", {e}, Fill::ones},
        {"a.blk.0.ln2.bias", {e}, Fill::zeros},
        {"a.blk.0.ffn_up.weight", {e, f}, Fill::random},
        {"a.blk.0.ffn_up.bias", {f}, Fill::zeros},
        {"a.blk.0.ffn_down.weight", {f, e}, Fill::random},
        {"a.blk.0.ffn_down.bias", {e}, Fill::zeros},
        {"a.post_ln.weight", {e}, Fill::ones},
        {"a.post_ln.bias", {e}, Fill::zeros},
        {"mm.a.fc.weight", {e, t}, Fill::random},
        {"mm.a.fc.bias", {t}, Fill::zeros},
    };
    std::unique_ptr<gguf_context, GgufFree> gguf(gguf_init_empty());
    gguf_context* g = gguf.get();
    gguf_set_val_str(g, "general.architecture", "clip");
    gguf_set_val_str(g, "general.name", "tiny-audio-projector");
    gguf_set_val_u32(g, "general.file_type", 0);
    gguf_set_val_bool(g, "clip.has_vision_encoder", false);
    gguf_set_val_bool(g, "clip.has_audio_encoder", true);
    gguf_set_val_str(g, "clip.audio.projector_type", "qwen2a");
    gguf_set_val_u32(g, "clip.audio.embedding_length", static_cast<std::uint32_t>(e));
    // Two heads split the width of 32 into 16 each.
    gguf_set_val_u32(g, "clip.audio.attention.head_count", 2);
    gguf_set_val_u32(g, "clip.audio.feed_forward_length", static_cast<std::uint32_t>(f));
    gguf_set_val_u32(g, "clip.audio.block_count", 1);
    gguf_set_val_u32(g, "clip.audio.projection_dim", text_embd);
    gguf_set_val_f32(g, "clip.audio.attention.layer_norm_epsilon", 1e-5f);
    gguf_set_val_u32(g, "clip.audio.num_mel_bins", static_cast<std::uint32_t>(mels));
    return write_tensors(g, specs, 0xa0d10, path, "tiny audio projector");
}

Status write_tiny_vision_ocr(const std::filesystem::path& folder, std::uint32_t n_ctx_train) {
    const TinyModelOptions text = tiny_hunyuan_text_options(n_ctx_train);
    // A failed first write returns at once, and the projector is then not attempted.
    if (auto model = write_tiny_llama_gguf(folder / "model.gguf", text); !model) return model;
    TinyProjectorOptions projector;
    // Image embeddings enter the language model directly, so this width must equal its n_embd.
    projector.text_embd = text.n_embd;
    return write_tiny_hunyuan_projector(folder / "mmproj.gguf", projector);
}

}  // namespace quill::fixtures
