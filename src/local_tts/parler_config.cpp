/*
 * Turns a model's JSON configuration into a checked ParlerConfig, or into an error that names the
 * first field found wrong. parse_parler_config reads the top-level ids, then the text encoder,
 * decoder and audio encoder sections in that order, each through its own reader, and last checks
 * that the parts fit each other. An optional field that is absent keeps the value its struct
 * already held, so defaults that depend on other fields are set just before the read. The model
 * code divides by these numbers and sizes tensors with them, so the range and divisibility rules
 * have to hold before a model is built.
 */
#include "local_tts/parler_config.hpp"

#include <nlohmann/json.hpp>

namespace quill::local_tts {
namespace {

using nlohmann::json;

// Reads `key` of `obj` into `out` when present; `required` refuses absence.
// Positive integers only.
Status read_int(const json& obj, const std::string& where, const char* key, int& out, bool required,
                bool positive = true) {
    // An explicit null counts as absent. In both cases `out` is left untouched, which is what lets
    // callers put a default in the field first.
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) {
        if (required) return fail(where + key + " is missing");
        return {};
    }
    // The range is tested in 64 bits, before the cast, so a large value cannot wrap into a
    // plausible int. The upper bound also leaves room for sums such as vocab_size + 1. A number
    // written as 12.0 is not an integer to the JSON library and is refused.
    if (!it->is_number_integer() || it->get<std::int64_t>() > 1'000'000'000 ||
        it->get<std::int64_t>() < (positive ? 1 : 0))
        return fail(where + key + (positive ? " must be a positive integer" : " must be a non-negative integer"));
    out = static_cast<int>(it->get<std::int64_t>());
    return {};
}

Result<json> section(const json& root, const char* key) {
    auto it = root.find(key);
    // A section of the wrong type, null included, is reported as missing too. The result is a
    // copy, so it does not depend on `root` afterwards.
    if (it == root.end() || !it->is_object()) return fail(std::string(key) + " is missing");
    return *it;
}

Result<T5Config> read_t5(const json& j) {
    T5Config c;
    const std::string w = "text_encoder.";
    for (auto [key, field] : {std::pair{"vocab_size", &c.vocab_size}, {"d_model", &c.d_model}, {"d_kv", &c.d_kv},
                              {"d_ff", &c.d_ff}, {"num_layers", &c.num_layers}, {"num_heads", &c.num_heads}})
        if (auto r = read_int(j, w, key, *field, true); !r) return fail(std::move(r.error()));
    if (auto r = read_int(j, w, "relative_attention_num_buckets", c.relative_attention_num_buckets, false); !r)
        return fail(std::move(r.error()));
    if (auto r = read_int(j, w, "relative_attention_max_distance", c.relative_attention_max_distance, false); !r)
        return fail(std::move(r.error()));
    // t5_bucket halves this count for the direction and halves it again for the exact distances.
    // With 4 that leaves 2 and 1; with 3 it would leave 1 and 0, and the distance would be divided
    // by zero.
    if (c.relative_attention_num_buckets < 4) return fail(w + "relative_attention_num_buckets must be at least 4");
    if (auto it = j.find("layer_norm_epsilon"); it != j.end() && !it->is_null()) {
        if (!it->is_number() || it->get<double>() <= 0) return fail(w + "layer_norm_epsilon must be a positive number");
        c.layer_norm_epsilon = it->get<float>();
    }
    if (auto it = j.find("feed_forward_proj"); it != j.end() && !it->is_null()) {
        if (!it->is_string()) return fail(w + "feed_forward_proj must be a string");
        c.feed_forward_proj = it->get<std::string>();
    }
    // The part before the dash says whether the layer is gated, the rest names the activation:
    // "relu" gives an ungated relu, "gated-silu" a gated silu. A dash after another prefix is
    // refused.
    const std::string& f = c.feed_forward_proj;
    const auto dash = f.find('-');
    c.gated = dash != std::string::npos && f.substr(0, dash) == "gated";
    if (dash != std::string::npos && !c.gated) return fail("unsupported feed_forward_proj: " + f);
    c.activation = c.gated ? f.substr(dash + 1) : f;
    // In T5 configurations "gated-gelu" stands for the tanh form, so the name cut from it, "gelu",
    // which selects the erf form, is replaced. A plain "gelu" keeps the erf form.
    if (f == "gated-gelu") c.activation = "gelu_new";
    // The model's activation() treats a name it does not know as gelu_new, so an unknown name has
    // to be stopped here.
    if (c.activation != "relu" && c.activation != "gelu" && c.activation != "gelu_new" && c.activation != "silu")
        return fail("unsupported feed_forward_proj: " + f);
    return c;
}

Result<ParlerDecoderConfig> read_decoder(const json& j) {
    ParlerDecoderConfig c;
    const std::string w = "decoder.";
    for (auto [key, field] :
         {std::pair{"vocab_size", &c.vocab_size}, {"num_codebooks", &c.num_codebooks}, {"hidden_size", &c.hidden_size},
          {"num_hidden_layers", &c.num_hidden_layers}, {"num_attention_heads", &c.num_attention_heads},
          {"ffn_dim", &c.ffn_dim}, {"max_position_embeddings", &c.max_position_embeddings}})
        if (auto r = read_int(j, w, key, *field, true); !r) return fail(std::move(r.error()));
    // Set after the loop has read num_attention_heads and before the optional read: without the
    // key, each attention head has its own key and value head.
    c.num_key_value_heads = c.num_attention_heads;
    if (auto r = read_int(j, w, "num_key_value_heads", c.num_key_value_heads, false); !r)
        return fail(std::move(r.error()));
    // This default comes after the read above, so it follows a num_key_value_heads given by the
    // file.
    c.num_cross_attention_key_value_heads = c.num_key_value_heads;
    if (auto r = read_int(j, w, "num_cross_attention_key_value_heads", c.num_cross_attention_key_value_heads, false);
        !r)
        return fail(std::move(r.error()));
    // Zero is a valid code, hence the non-negative test. A field still negative after this is
    // replaced by the pad id in parse_parler_config.
    if (auto r = read_int(j, w, "eos_token_id", c.eos_token_id, false, false); !r) return fail(std::move(r.error()));
    if (auto it = j.find("activation_function"); it != j.end() && !it->is_null()) {
        if (!it->is_string()) return fail(w + "activation_function must be a string");
        c.activation_function = it->get<std::string>();
    }
    if (c.activation_function != "gelu" && c.activation_function != "gelu_new" && c.activation_function != "relu" &&
        c.activation_function != "silu")
        return fail("unsupported decoder.activation_function: " + c.activation_function);
    // The decoder adds sinusoidal positions to unscaled embeddings. A model trained with either of
    // these options would load but compute something else, so it is refused.
    if (auto it = j.find("scale_embedding"); it != j.end() && it->is_boolean() && it->get<bool>())
        return fail("unsupported decoder.scale_embedding: true");
    if (auto it = j.find("rope_embeddings"); it != j.end() && it->is_boolean() && it->get<bool>())
        return fail("unsupported decoder.rope_embeddings: true");
    if (c.hidden_size % c.num_attention_heads != 0) return fail("decoder.num_attention_heads must divide hidden_size");
    // Query heads share key and value heads in equal groups, 16 over 4 in groups of four. ggml's
    // matrix product repeats the smaller head count only when it divides the larger.
    if (c.num_attention_heads % c.num_key_value_heads != 0)
        return fail("decoder.num_key_value_heads must divide num_attention_heads");
    if (c.num_attention_heads % c.num_cross_attention_key_value_heads != 0)
        return fail("decoder.num_cross_attention_key_value_heads must divide num_attention_heads");
    // The position vector is one half cosines and one half sines.
    if (c.hidden_size % 2 != 0) return fail("decoder.hidden_size must be even");
    return c;
}

Result<DacConfig> read_dac(const json& j) {
    DacConfig c;
    const std::string w = "audio_encoder.";
    int rate = 0;
    if (auto r = read_int(j, w, "sampling_rate", rate, true); !r) return fail(std::move(r.error()));
    c.sampling_rate = static_cast<std::uint32_t>(rate);
    for (auto [key, field] : {std::pair{"num_codebooks", &c.num_codebooks}, {"codebook_size", &c.codebook_size},
                              {"latent_dim", &c.latent_dim}})
        if (auto r = read_int(j, w, key, *field, true); !r) return fail(std::move(r.error()));
    if (auto r = read_int(j, w, "codebook_dim", c.codebook_dim, false); !r) return fail(std::move(r.error()));
    if (auto r = read_int(j, w, "decoder_hidden_size", c.decoder_hidden_size, false); !r)
        return fail(std::move(r.error()));
    if (auto it = j.find("upsampling_ratios"); it != j.end() && !it->is_null()) {
        if (!it->is_array() || it->empty()) return fail(w + "upsampling_ratios must be a list of positive integers");
        // A list in the file replaces the default ratios as a whole instead of adding to them.
        c.upsampling_ratios.clear();
        for (const auto& v : *it) {
            if (!v.is_number_integer() || v.get<std::int64_t>() < 1 || v.get<std::int64_t>() > 64)
                return fail(w + "upsampling_ratios must be a list of positive integers");
            c.upsampling_ratios.push_back(v.get<int>());
        }
    }
    // A dry run of the channel widths the codec's blocks will have: 1536 with four ratios goes
    // 768, 384, 192, 96. A width of 6 with two ratios reaches 3 and fails at the second step.
    int width = c.decoder_hidden_size;
    for (std::size_t i = 0; i < c.upsampling_ratios.size(); ++i) {
        if (width % 2 != 0) return fail(w + "decoder_hidden_size must halve at every upsampling step");
        width /= 2;
    }
    return c;
}

}  // namespace

Result<ParlerConfig> parse_parler_config(std::string_view json_text) {
    json root;
    try {
        // The parser throws on malformed text; the exception is turned into an error result here
        // and does not leave the function.
        root = json::parse(json_text);
    } catch (const std::exception& e) {
        return fail(e.what());
    }
    if (!root.is_object()) return fail("the configuration is not a JSON object");
    ParlerConfig c;
    for (auto [key, field] : {std::pair{"decoder_start_token_id", &c.decoder_start_token_id},
                              {"pad_token_id", &c.pad_token_id}})
        if (auto r = read_int(root, "", key, *field, true, false); !r) return fail(std::move(r.error()));
    if (auto r = read_int(root, "", "vocab_size", c.vocab_size, true); !r) return fail(std::move(r.error()));
    if (auto it = root.find("prompt_cross_attention"); it != root.end() && it->is_boolean() && it->get<bool>())
        return fail("unsupported prompt_cross_attention: true");
    auto te = section(root, "text_encoder");
    if (!te) return fail(std::move(te.error()));
    auto t5 = read_t5(*te);
    if (!t5) return fail(std::move(t5.error()));
    c.text_encoder = std::move(*t5);
    auto de = section(root, "decoder");
    if (!de) return fail(std::move(de.error()));
    auto dec = read_decoder(*de);
    if (!dec) return fail(std::move(dec.error()));
    c.decoder = std::move(*dec);
    auto ae = section(root, "audio_encoder");
    if (!ae) return fail(std::move(ae.error()));
    auto dac = read_dac(*ae);
    if (!dac) return fail(std::move(dac.error()));
    c.audio_encoder = std::move(*dac);

    // Must precede the range check below, which then also covers an end code taken from the pad
    // id.
    if (c.decoder.eos_token_id < 0) c.decoder.eos_token_id = c.pad_token_id;
    // The embeddings hold one row past the heads' codes, for the start code.
    const int embed_rows = c.decoder.vocab_size + 1;
    // The start and pad codes are only looked up in the embeddings, so they may use the extra row;
    // the end code is also an index into a head's logits and may not. With vocab_size 1088, a
    // start code of 1088 passes and an end code of 1088 fails.
    if (c.decoder_start_token_id >= embed_rows || c.pad_token_id >= embed_rows ||
        c.decoder.eos_token_id >= c.decoder.vocab_size)
        return fail("token ids do not fit decoder.vocab_size");
    // The model loads one codec codebook for each decoder codebook, so surplus codec codebooks are
    // harmless but a shortage is not.
    if (c.audio_encoder.num_codebooks < c.decoder.num_codebooks)
        return fail("audio_encoder.num_codebooks is smaller than decoder.num_codebooks");
    // A smaller codebook is fine: the codes above it are left for marks such as the end code.
    if (c.audio_encoder.codebook_size > c.decoder.vocab_size)
        return fail("audio_encoder.codebook_size is larger than decoder.vocab_size");
    return c;
}

}  // namespace quill::local_tts
