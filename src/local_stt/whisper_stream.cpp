/*
 * Presents a safetensors Whisper model to whisper.cpp as the byte stream of a ggml model file,
 * without writing such a file. Planning checks the configuration, tokenizer, mel filters and
 * tensors against each other and lays out a list of pieces: one header, then one piece per tensor.
 * Reading walks that list once, front to back, and converts at most one tensor at a time. A failed
 * read looks like an early end, so the caller has to check error() after loading. The weights are
 * borrowed and must outlive the stream.
 */
#include "local_stt/whisper_stream.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <set>
#include <span>

#include "ggml.h"
#include "local_stt/mel_filters.hpp"

namespace quill::local_stt {
namespace {

constexpr std::uint32_t k_ggml_magic = 0x67676d6c;  // "ggml"
constexpr std::int32_t k_ftype_f32 = 0;
constexpr std::int32_t k_ftype_f16 = 1;

// What whisper.cpp's loader stores a tensor as: the big matrices and conv
// kernels in the file's weight type, everything else in F32.
enum class Role { matrix, conv, small };

// One tensor that the model must contain, looked up by its published name. The stored shape has to
// equal ne once it is reversed.
struct Expected {
    std::string whisper_name;
    std::vector<std::int64_t> ne;  // ggml order, innermost first
    Role role;
    bool conv_bias = false;  // stored as [d], loaded as ne [1, d]
};

// The four bytes go out in the host's own order: 1500 becomes DC 05 00 00 on a little-endian
// machine.
void put_i32(std::string& out, std::int32_t v) {
    char b[4];
    std::memcpy(b, &v, 4);
    out.append(b, 4);
}

bool starts_with_replace(std::string& s, std::string_view from, std::string_view to) {
    if (!s.starts_with(from)) return false;
    s.replace(0, from.size(), to);
    return true;
}

void replace_all(std::string& s, std::string_view from, std::string_view to) {
    // The search resumes after the inserted text, so a replacement is not scanned again. An empty
    // pattern would match without end.
    for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
}

// The tensors whisper.cpp's loader creates for this configuration, by the
// published names (without the "model." prefix).
std::map<std::string, Expected, std::less<>> expected_tensors(const WhisperConfig& c) {
    std::map<std::string, Expected, std::less<>> out;
    // The width is made 64-bit before the multiplication, because d_model may be as large as an
    // int holds. A d_model of 384 gives an ff of 1536.
    const std::int64_t d = c.d_model, ff = 4 * std::int64_t{c.d_model};
    auto add = [&](const std::string& hf, std::vector<std::int64_t> ne, Role role, bool conv_bias = false) {
        // The optional is dereferenced unchecked: names added here start with "encoder." or
        // "decoder.", and whisper_tensor_name gives a result for all of those.
        out.emplace(hf, Expected{*whisper_tensor_name(hf), std::move(ne), role, conv_bias});
    };
    auto norm = [&](const std::string& p) {
        add(p + ".weight", {d}, Role::small);
        add(p + ".bias", {d}, Role::small);
    };
    auto attention = [&](const std::string& p) {
        add(p + ".q_proj.weight", {d, d}, Role::matrix);
        add(p + ".q_proj.bias", {d}, Role::small);
        // The key projection has no bias entry, so a model that carries one is refused as having
        // an unknown tensor.
        add(p + ".k_proj.weight", {d, d}, Role::matrix);
        add(p + ".v_proj.weight", {d, d}, Role::matrix);
        add(p + ".v_proj.bias", {d}, Role::small);
        add(p + ".out_proj.weight", {d, d}, Role::matrix);
        add(p + ".out_proj.bias", {d}, Role::small);
    };
    auto mlp = [&](const std::string& p) {
        // Innermost first, so this matrix is stored as [ff, d] in the safetensors file.
        add(p + ".fc1.weight", {d, ff}, Role::matrix);
        add(p + ".fc1.bias", {ff}, Role::small);
        add(p + ".fc2.weight", {ff, d}, Role::matrix);
        add(p + ".fc2.bias", {d}, Role::small);
        norm(p + ".final_layer_norm");
    };
    add("encoder.embed_positions.weight", {d, c.max_source_positions}, Role::small);
    add("encoder.conv1.weight", {3, c.num_mel_bins, d}, Role::conv);
    add("encoder.conv1.bias", {1, d}, Role::small, true);
    add("encoder.conv2.weight", {3, d, d}, Role::conv);
    add("encoder.conv2.bias", {1, d}, Role::small, true);
    norm("encoder.layer_norm");
    // Each encoder layer adds 15 entries and each decoder layer 24, which is why plan bounds the
    // layer counts before it calls this function.
    for (int i = 0; i < c.encoder_layers; ++i) {
        const std::string p = "encoder.layers." + std::to_string(i);
        attention(p + ".self_attn");
        norm(p + ".self_attn_layer_norm");
        mlp(p);
    }
    add("decoder.embed_positions.weight", {d, c.max_target_positions}, Role::small);
    add("decoder.embed_tokens.weight", {d, c.vocab_size}, Role::matrix);
    norm("decoder.layer_norm");
    for (int i = 0; i < c.decoder_layers; ++i) {
        const std::string p = "decoder.layers." + std::to_string(i);
        attention(p + ".self_attn");
        norm(p + ".self_attn_layer_norm");
        attention(p + ".encoder_attn");
        norm(p + ".encoder_attn_layer_norm");
        mlp(p);
    }
    return out;
}

std::string shape_text(const std::vector<std::uint64_t>& shape) {
    std::string s = "[";
    for (std::size_t i = 0; i < shape.size(); ++i) s += (i ? ", " : "") + std::to_string(shape[i]);
    return s + "]";
}

std::string_view without_model_prefix(std::string_view name) {
    return name.starts_with("model.") ? name.substr(6) : name;
}

}  // namespace

// Rewrites the name step by step: "model.decoder.layers.3.encoder_attn.k_proj.weight" becomes
// "decoder.blocks.3.cross_attn.key.weight". Names outside the encoder and decoder give nullopt. A
// result does not prove that the tensor is known, since unrecognized parts pass through unchanged;
// plan decides that with its map of expected tensors.
std::optional<std::string> whisper_tensor_name(std::string_view hf_name) {
    std::string s(without_model_prefix(hf_name));
    if (!s.starts_with("encoder.") && !s.starts_with("decoder.")) return std::nullopt;
    if (s == "encoder.embed_positions.weight") return "encoder.positional_embedding";
    if (s == "decoder.embed_positions.weight") return "decoder.positional_embedding";
    if (s == "decoder.embed_tokens.weight") return "decoder.token_embedding.weight";
    // These norms close the whole stack and sit outside the layers, so they return before the
    // per-layer renaming.
    if (starts_with_replace(s, "encoder.layer_norm.", "encoder.ln_post.")) return s;
    if (starts_with_replace(s, "decoder.layer_norm.", "decoder.ln.")) return s;
    if (!starts_with_replace(s, "encoder.layers.", "encoder.blocks."))
        starts_with_replace(s, "decoder.layers.", "decoder.blocks.");
    // The patterns include the dots on both sides, so ".self_attn." cannot match inside
    // ".self_attn_layer_norm.".
    replace_all(s, ".self_attn_layer_norm.", ".attn_ln.");
    replace_all(s, ".encoder_attn_layer_norm.", ".cross_attn_ln.");
    replace_all(s, ".final_layer_norm.", ".mlp_ln.");
    replace_all(s, ".self_attn.", ".attn.");
    replace_all(s, ".encoder_attn.", ".cross_attn.");
    replace_all(s, ".q_proj.", ".query.");
    replace_all(s, ".k_proj.", ".key.");
    replace_all(s, ".v_proj.", ".value.");
    replace_all(s, ".out_proj.", ".out.");
    replace_all(s, ".fc1.", ".mlp.0.");
    replace_all(s, ".fc2.", ".mlp.2.");
    return s;
}

// The read position is the triple of piece, in_head and offset. A piece delivers its head first
// and then its tensor's data, if it has any. as_stored and converted matter only while in_head is
// false.
struct WhisperModelStream::Impl {
    struct Piece {
        std::string head;                          // bytes before the data
        const ml::TensorInfo* tensor = nullptr;    // the data, or none
        ggml_type type = GGML_TYPE_F32;            // what the data is written as
    };
    // Borrowed from the caller of plan, as are the tensor pointers in the pieces.
    const ml::SafetensorsFile* weights = nullptr;
    std::vector<Piece> pieces;
    // Equal to pieces.size() at the end of the stream, whether it was reached normally or through
    // stop().
    std::size_t piece = 0;
    bool in_head = true;
    // Bytes already delivered from the current head or data, set back to zero when either is
    // finished.
    std::size_t offset = 0;
    bool as_stored = false;  // the current piece's data is read from the file as it is
    std::vector<std::uint8_t> converted;
    std::string error;

    // Any other pairing goes through convert(): BF16 always does, and so does an F16 layer norm,
    // because small tensors are written as F32.
    static bool stored_as_written(const Piece& p) {
        const ml::Dtype dt = p.tensor->dtype;
        return (dt == ml::Dtype::F32 && p.type == GGML_TYPE_F32) || (dt == ml::Dtype::F16 && p.type == GGML_TYPE_F16);
    }

    // The first fault ends the stream: the loader then meets its end, and
    // the caller finds the fault in `error`.
    void stop(const Piece& p, const std::string& why) {
        // Only data reads and conversions call this, so the piece has a tensor to name.
        if (error.empty()) error = p.tensor->name + ": " + why;
        piece = pieces.size();
    }

    // The data of `p` in its written type, made into `converted`.
    bool convert(const Piece& p) {
        const std::size_t n = p.tensor->elements;
        std::vector<float> f32(n);
        // F32 is the common middle step, so BF16 weights go to F32 and from there to F16. For the
        // length of this call the tensor is held in memory both as floats and in its written type.
        if (auto ok = weights->read_f32(*p.tensor, 0, f32); !ok) {
            stop(p, ok.error());
            return false;
        }
        converted.resize(n * ggml_type_size(p.type));
        if (p.type == GGML_TYPE_F32) std::memcpy(converted.data(), f32.data(), n * 4);
        else ggml_fp32_to_fp16_row(f32.data(), reinterpret_cast<ggml_fp16_t*>(converted.data()), static_cast<int64_t>(n));
        return true;
    }

    // Data kept as stored is read from the file straight into the loader's
    // memory (by pread: a file cut short since it was opened fails the read
    // instead of faulting on the mapping).
    std::size_t read(std::uint8_t* dst, std::size_t size) {
        std::size_t done = 0;
        while (done < size && piece < pieces.size()) {
            Piece& p = pieces[piece];
            // Worked out anew on each pass, because the previous pass may have moved on from the
            // head to the data or to the next piece.
            const std::size_t total = in_head ? p.head.size() : as_stored ? p.tensor->size : converted.size();
            // One call may cross boundaries. With 10 bytes wanted and 4 left in the head, this
            // pass copies 4 and the next takes up to 6 from the data.
            const std::size_t n = std::min(size - done, total - offset);
            if (in_head) {
                std::memcpy(dst + done, p.head.data() + offset, n);
            } else if (as_stored) {
                if (auto ok = weights->read_bytes(*p.tensor, offset, std::span(dst + done, n)); !ok) {
                    stop(p, ok.error());
                    // done does not yet count these n bytes, so whatever the failed read left in
                    // dst is not reported as delivered.
                    return done;
                }
            } else {
                std::memcpy(dst + done, converted.data() + offset, n);
            }
            done += n;
            offset += n;
            // Bytes remain in this section, so the request was the smaller bound and dst is full;
            // the loop then ends.
            if (offset < total) continue;
            offset = 0;
            // The header piece has no tensor and goes straight on to the next piece.
            if (in_head && p.tensor) {
                in_head = false;
                as_stored = stored_as_written(p);
                // Runs as soon as the last head byte is copied, before the loader asks for data.
                // On failure stop() has already ended the stream, and the head bytes copied so far
                // are still returned.
                if (!as_stored && !convert(p)) return done;
            } else {
                in_head = true;
                converted.clear();
                // clear() alone would keep the capacity, leaving a large tensor's memory in use
                // while later ones are read.
                converted.shrink_to_fit();
                ++piece;
            }
        }
        return done;
    }
};

// Nothing of the tensor data is read here, only names, shapes and types. The configuration, mel
// filters and vocabulary are copied into the header, so they are not needed afterwards, but the
// weights must stay alive and in place for as long as the stream is read.
Result<WhisperModelStream> WhisperModelStream::plan(const WhisperConfig& config, const ml::Tokenizer& tokenizer,
                                                    const std::vector<float>& mel_filters,
                                                    const ml::SafetensorsFile& weights) {
    const WhisperConfig& c = config;
    // A head count of zero would divide by zero here; parse_whisper_config lets only positive ones
    // through.
    if (c.d_model % c.encoder_attention_heads != 0 || c.d_model % c.decoder_attention_heads != 0)
        return fail("d_model " + std::to_string(c.d_model) + " is not a multiple of the attention heads");
    // The header announces num_mel_bins by k_mel_fft_bins values, so a bank of another size would
    // shift everything that follows it.
    if (mel_filters.size() != static_cast<std::size_t>(c.num_mel_bins) * k_mel_fft_bins)
        return fail("the mel filter bank does not fit num_mel_bins");

    // The weight type: the token embedding's, F16 for both 16-bit formats.
    const ml::TensorInfo* embed = weights.find("model.decoder.embed_tokens.weight");
    if (!embed) embed = weights.find("decoder.embed_tokens.weight");
    if (!embed) return fail("missing tensor model.decoder.embed_tokens.weight");
    const bool half = embed->dtype == ml::Dtype::F16 || embed->dtype == ml::Dtype::BF16;
    const ggml_type wtype = half ? GGML_TYPE_F16 : GGML_TYPE_F32;

    // Sizes read from the configuration are bounded by the file before
    // anything is made from them: every layer has tensors of its own, and
    // the tensors' shapes tie the widths, positions and vocabulary to the
    // bytes that are there.
    if (std::uint64_t{static_cast<std::uint32_t>(c.encoder_layers)} + static_cast<std::uint32_t>(c.decoder_layers) >
        weights.tensors().size())
        return fail("the configuration has more layers than model.safetensors holds");
    // 30 seconds of audio make 1,500 encoder positions; the engine hears
    // nothing else.
    if (c.max_source_positions != 1500)
        return fail("max_source_positions " + std::to_string(c.max_source_positions) + " is not 1500");
    // The ids the decoder is fed must be rows of its token embedding.
    for (std::string_view token : {"<|startoftranscript|>", "<|endoftext|>", "<|transcribe|>", "<|notimestamps|>"})
        if (auto id = tokenizer.token_to_id(token); id && *id >= static_cast<std::uint32_t>(c.vocab_size))
            return fail("the tokenizer's " + std::string(token) + " (id " + std::to_string(*id) +
                        ") does not fit vocab_size " + std::to_string(c.vocab_size));

    auto impl = std::make_unique<Impl>();
    impl->weights = &weights;
    auto expected = expected_tensors(c);
    std::set<std::string, std::less<>> seen;
    // Pieces follow the order of weights.tensors(), not that of the map. The loader finds each
    // tensor by the name in its head, so the order is free.
    for (const ml::TensorInfo& t : weights.tensors()) {
        const std::string_view hf = without_model_prefix(t.name);
        if (hf == "proj_out.weight") continue;  // tied to the token embedding
        auto it = expected.find(hf);
        if (it == expected.end()) return fail("unknown tensor " + t.name);
        // Names are compared without the prefix, so "model.encoder.conv1.bias" and
        // "encoder.conv1.bias" count as the same tensor.
        if (!seen.insert(std::string(hf)).second) return fail("tensor " + t.name + " appears twice");
        const Expected& e = it->second;
        // The stored shape is outermost first; ggml's innermost first.
        std::vector<std::int64_t> ne(t.shape.rbegin(), t.shape.rend());
        // A bias stored as [384] becomes ne {1, 384}; one stored as [384, 1] already reverses to
        // that.
        if (e.conv_bias && ne.size() == 1) ne.insert(ne.begin(), 1);
        if (ne != e.ne) {
            std::vector<std::uint64_t> want(e.ne.rbegin(), e.ne.rend());
            // The 1 is innermost and so comes last here; dropping it reports the usual stored form
            // [d].
            if (e.conv_bias) want.erase(want.end() - 1);
            return fail("tensor " + t.name + " has shape " + shape_text(t.shape) + ", expected " + shape_text(want));
        }
        const ggml_type type = e.role == Role::small ? GGML_TYPE_F32 : wtype;
        std::string th;
        // The record the loader expects before the data: number of dimensions, name length, type,
        // the dimensions innermost first, then the name without a terminator. For
        // "encoder.ln_post.bias" that is 12 + 4 + 20 = 36 bytes.
        put_i32(th, static_cast<std::int32_t>(ne.size()));
        put_i32(th, static_cast<std::int32_t>(e.whisper_name.size()));
        put_i32(th, static_cast<std::int32_t>(type));
        for (auto n : ne) put_i32(th, static_cast<std::int32_t>(n));
        th += e.whisper_name;
        impl->pieces.push_back({std::move(th), &t, type});
    }
    // Unknown, repeated and misshapen tensors were refused above, so after this loop the model
    // holds exactly the expected set, apart from a skipped proj_out.weight.
    for (const auto& [hf, e] : expected)
        if (!seen.contains(hf)) return fail("missing tensor model." + hf);
    std::string head;
    auto u32 = [&](std::uint32_t v) {
        char b[4];
        std::memcpy(b, &v, 4);
        head.append(b, 4);
    };
    // The loader reads the header by position, so the order of these writes is fixed. d_model goes
    // out twice, once for the encoder and once for the decoder.
    u32(k_ggml_magic);
    for (int v : {c.vocab_size, c.max_source_positions, c.d_model, c.encoder_attention_heads, c.encoder_layers,
                  c.max_target_positions, c.d_model, c.decoder_attention_heads, c.decoder_layers, c.num_mel_bins})
        put_i32(head, v);
    put_i32(head, half ? k_ftype_f16 : k_ftype_f32);
    put_i32(head, c.num_mel_bins);
    put_i32(head, k_mel_fft_bins);
    head.append(reinterpret_cast<const char*>(mel_filters.data()), mel_filters.size() * sizeof(float));
    put_i32(head, c.vocab_size);
    // The loader numbers words by their position. An id the tokenizer lacks is therefore still
    // written, as an empty word of length 0, or every later id would shift down by one.
    for (int id = 0; id < c.vocab_size; ++id) {
        std::string word;
        if (auto token = tokenizer.id_to_token(static_cast<std::uint32_t>(id))) {
            auto bytes = ml::byte_level_bytes(*token);
            // A token that byte_level_bytes cannot turn into bytes goes out as its own text.
            word = bytes ? std::move(*bytes) : std::move(*token);
        }
        u32(static_cast<std::uint32_t>(word.size()));
        head += word;
    }
    // Built last but placed first, because the loader has to meet the header before any tensor.
    impl->pieces.insert(impl->pieces.begin(), Impl::Piece{std::move(head), nullptr, GGML_TYPE_F32});

    return WhisperModelStream(std::move(impl));
}

WhisperModelStream::WhisperModelStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// The read position moves along with impl_. A moved-from stream has no Impl and must not be read,
// and a loader made before the move still points at the old object.
WhisperModelStream::WhisperModelStream(WhisperModelStream&&) noexcept = default;
WhisperModelStream& WhisperModelStream::operator=(WhisperModelStream&&) noexcept = default;
WhisperModelStream::~WhisperModelStream() = default;

std::size_t WhisperModelStream::read(void* dst, std::size_t size) {
    return impl_->read(static_cast<std::uint8_t*>(dst), size);
}

// Also true after a fault, so only error() tells a complete stream from a broken one.
bool WhisperModelStream::at_end() const { return impl_->piece >= impl_->pieces.size(); }

const std::string& WhisperModelStream::error() const { return impl_->error; }

// The loader keeps a plain pointer to this stream, which must neither move nor be destroyed while
// the loader is in use. It continues from the current position, and there is no way to rewind.
whisper_model_loader WhisperModelStream::loader() {
    whisper_model_loader l{};
    l.context = this;
    l.read = [](void* ctx, void* output, size_t read_size) -> size_t {
        auto* s = static_cast<WhisperModelStream*>(ctx);
        const std::size_t n = s->read(output, read_size);
        // whisper.cpp reads fixed-size fields without checking: past the end
        // they must read as zeros, not as stale memory.
        if (n < read_size) std::memset(static_cast<char*>(output) + n, 0, read_size - n);
        // The true count is returned even though the rest of the buffer was filled with zeros.
        return n;
    };
    // Turns true once the last byte is handed out, without needing a further read to come up
    // short.
    l.eof = [](void* ctx) -> bool { return static_cast<WhisperModelStream*>(ctx)->at_end(); };
    // Nothing to release, as the stream belongs to the caller.
    l.close = [](void*) {};
    return l;
}

// Uses up the stream from where it stands. After a fault the result is merely shorter, so error()
// has to be checked here as well.
std::vector<std::uint8_t> WhisperModelStream::read_all() {
    std::vector<std::uint8_t> out;
    std::array<std::uint8_t, 1 << 16> buf;
    // Only a count of zero ends the loop; a short chunk is appended by its real length.
    for (std::size_t n; (n = read(buf.data(), buf.size())) > 0;) out.insert(out.end(), buf.begin(), buf.begin() + n);
    return out;
}

}  // namespace quill::local_stt
