// The in-memory whisper.cpp model stream: names, shapes and types as
// whisper.cpp's loader expects them, and the faults it refuses before
// whisper.cpp sees a byte, and a weights file cut short while it is read.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <nlohmann/json.hpp>

#include "ggml.h"
#include "local_stt/mel_filters.hpp"
#include "local_stt/whisper_stream.hpp"
#include "stt_fixture.hpp"
#include "temp_folder.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quill::local_stt;
using namespace quill::local_stt::testing;
using quill::fixtures::TinyWhisperOptions;
using quill::fixtures::WhisperDtype;
using quill::testing::TempFolder;

// Each row is looked up on its own; an unmapped name becomes "-", so it fails as a plain string
// mismatch labelled with the source name and the rest of the table still runs.
TEST(WhisperTensorName, MapsThePublishedNames) {
    const std::pair<const char*, const char*> table[] = {
        {"model.encoder.conv1.weight", "encoder.conv1.weight"},
        {"model.encoder.embed_positions.weight", "encoder.positional_embedding"},
        {"model.encoder.layers.3.self_attn.q_proj.bias", "encoder.blocks.3.attn.query.bias"},
        {"model.encoder.layers.0.self_attn.k_proj.weight", "encoder.blocks.0.attn.key.weight"},
        {"model.encoder.layers.0.self_attn.out_proj.weight", "encoder.blocks.0.attn.out.weight"},
        {"model.encoder.layers.11.self_attn_layer_norm.weight", "encoder.blocks.11.attn_ln.weight"},
        {"model.encoder.layers.1.fc1.weight", "encoder.blocks.1.mlp.0.weight"},
        {"model.encoder.layers.1.fc2.bias", "encoder.blocks.1.mlp.2.bias"},
        {"model.encoder.layers.1.final_layer_norm.bias", "encoder.blocks.1.mlp_ln.bias"},
        {"model.encoder.layer_norm.weight", "encoder.ln_post.weight"},
        {"model.decoder.embed_tokens.weight", "decoder.token_embedding.weight"},
        {"model.decoder.embed_positions.weight", "decoder.positional_embedding"},
        {"model.decoder.layers.2.encoder_attn.v_proj.weight", "decoder.blocks.2.cross_attn.value.weight"},
        {"model.decoder.layers.2.encoder_attn_layer_norm.bias", "decoder.blocks.2.cross_attn_ln.bias"},
        {"model.decoder.layers.0.self_attn.q_proj.weight", "decoder.blocks.0.attn.query.weight"},
        {"model.decoder.layer_norm.bias", "decoder.ln.bias"},
        {"decoder.layer_norm.weight", "decoder.ln.weight"},  // without the prefix
    };
    for (auto [hf, want] : table) EXPECT_EQ(whisper_tensor_name(hf).value_or("-"), want) << hf;
    // Output projections have no counterpart to map to: the lookup must come back empty, not with
    // a name made up from the input.
    EXPECT_FALSE(whisper_tensor_name("proj_out.weight"));
    EXPECT_FALSE(whisper_tensor_name("lm_head.weight"));
}

// Reads a stream back the way whisper.cpp's loader does.
struct ParsedStream {
    // In stream order: index 0 is the vocabulary size, 9 the mel bins and 10 the ftype.
    std::int32_t hparams[11];
    std::vector<float> filters;
    // The position is the token id, and each entry holds raw bytes that need not be valid UTF-8.
    std::vector<std::string> vocab;
    struct Tensor {
        // ggml order, fastest-varying dimension first, the reverse of the safetensors shape: [64,
        // 80, 3] in the file is {3, 80, 64} here.
        std::vector<std::int32_t> ne;
        ggml_type type;
        std::size_t bytes;
    };
    // Keyed by name, so a tensor written twice would be held once and the count checked later
    // would come out short.
    std::map<std::string, Tensor> tensors;
};

// Walks the stream with one running offset and checks no bounds on the way, so it needs a complete
// stream.
ParsedStream parse(const std::vector<std::uint8_t>& s) {
    ParsedStream p;
    std::size_t at = 0;
    // Copied with memcpy because the offset loses its 4-byte alignment once vocabulary words or
    // tensor names of odd length have gone by.
    auto i32 = [&] {
        std::int32_t v;
        std::memcpy(&v, s.data() + at, 4);
        at += 4;
        return v;
    };
    EXPECT_EQ(static_cast<std::uint32_t>(i32()), 0x67676d6cu);
    for (auto& h : p.hparams) h = i32();
    // Declarators are evaluated left to right, so the bins are read before the row length; the
    // dims and name length of a tensor head rely on the same rule.
    const int n_mel = i32(), n_fft = i32();
    p.filters.resize(static_cast<std::size_t>(n_mel) * n_fft);
    std::memcpy(p.filters.data(), s.data() + at, p.filters.size() * 4);
    at += p.filters.size() * 4;
    const int n_vocab = i32();
    for (int i = 0; i < n_vocab; ++i) {
        const auto len = static_cast<std::uint32_t>(i32());
        p.vocab.emplace_back(reinterpret_cast<const char*>(s.data() + at), len);
        at += len;
    }
    // The stream carries no tensor count; records simply follow one another until the bytes run
    // out.
    while (at < s.size()) {
        const int dims = i32(), len = i32();
        ParsedStream::Tensor t;
        t.type = static_cast<ggml_type>(i32());
        // The element count is kept in 64 bits so that the product of the dimensions does not
        // overflow an int.
        std::int64_t n = 1;
        for (int d = 0; d < dims; ++d) {
            t.ne.push_back(i32());
            n *= t.ne.back();
        }
        std::string name(reinterpret_cast<const char*>(s.data() + at), len);
        at += len;
        // The data size is derived, not stored. ggml_type_size is per block, which equals one
        // element for F32 and F16 but not for quantized types. A {64, 256} F16 matrix has 16384
        // elements, so 32768 bytes are skipped.
        t.bytes = static_cast<std::size_t>(n) * ggml_type_size(t.type);
        at += t.bytes;
        p.tensors[name] = t;
    }
    // The loop also ends when the offset jumps past the end, so this equality is what catches a
    // last tensor whose shape or type claims more bytes than were written.
    EXPECT_EQ(at, s.size());
    return p;
}

// What a stream is planned from. The tests that read a stream keep this in a local until the
// reading is done.
struct Loaded {
    WhisperConfig config;
    quill::ml::Tokenizer tokenizer;
    quill::ml::SafetensorsFile weights;
};

// Throws because gtest's ASSERT macros need a function that returns void; gtest reports the
// exception as a failure of the running test.
Loaded open_model(const fs::path& folder) {
    auto config = parse_whisper_config(read_bytes(folder / "config.json"));
    auto tokenizer = quill::ml::Tokenizer::load(folder / "tokenizer.json");
    auto weights = quill::ml::SafetensorsFile::open(folder / "model.safetensors");
    if (!config || !tokenizer || !weights) throw std::runtime_error("fixture model does not open");
    return {std::move(*config), std::move(*tokenizer), std::move(*weights)};
}

// The tiny model of that weight type, written under `dir` / "m" and opened.
Loaded open_tiny(const TempFolder& dir, WhisperDtype dtype) {
    // Just the dtype departs from the defaults. The files stay in the caller's folder, where the
    // cut-short test later resizes the weights.
    TinyWhisperOptions o;
    o.dtype = dtype;
    return open_model(tiny_model(dir / "m", o));
}

// The parameter is the type of the weights on disk, not the type expected in the stream: BF16 on
// disk becomes F16 there.
class StreamTypes : public ::testing::TestWithParam<WhisperDtype> {};

TEST_P(StreamTypes, KeepsTheFileTypeForMatricesAndF32ForTheSmallTensors) {
    TempFolder dir("stt-stream");
    Loaded m = open_tiny(dir, GetParam());
    // Held in a local so that the very values given to the plan can be compared with those parsed
    // back.
    const auto filters = *mel_filter_bank(80);
    auto stream = WhisperModelStream::plan(m.config, m.tokenizer, filters, m.weights);
    ASSERT_TRUE(stream) << stream.error();
    const ParsedStream p = parse(stream->read_all());
    EXPECT_TRUE(stream->error().empty()) << stream->error();
    const ggml_type wtype = GetParam() == WhisperDtype::f32 ? GGML_TYPE_F32 : GGML_TYPE_F16;
    EXPECT_EQ(p.hparams[10], GetParam() == WhisperDtype::f32 ? 0 : 1);  // ftype
    // whisper.cpp's order: vocabulary, then context, width, heads and layers of the encoder, the
    // same four of the decoder, then mel bins. The two contexts, 1500 and 64, show up again as the
    // lengths of the positional embeddings below.
    const std::int32_t want_hparams[10] = {363, 1500, 64, 4, 2, 64, 64, 4, 2, 80};
    for (int i = 0; i < 10; ++i) EXPECT_EQ(p.hparams[i], want_hparams[i]) << "hparam " << i;
    EXPECT_EQ(p.filters, filters);
    ASSERT_EQ(p.vocab.size(), 363u);
    EXPECT_EQ(p.vocab[32], " ");     // written as "Ġ" in tokenizer.json
    EXPECT_EQ(p.vocab[0xe9], "\xe9");  // a lone byte, not its UTF-8 spelling
    EXPECT_EQ(p.vocab[256], "<|endoftext|>");

    // 7 encoder tensors, 15 per encoder block, 4 decoder tensors, 24 per
    // decoder block.
    EXPECT_EQ(p.tensors.size(), 7u + 2 * 15 + 4 + 2 * 24);
    // A sample with each kind of treatment. Weight matrices and conv kernels follow the file type,
    // while biases, norms and both positional embeddings are F32 whatever the file holds. The conv
    // bias has a leading 1 so that ggml can broadcast it over the frames.
    const std::map<std::string, std::pair<std::vector<std::int32_t>, ggml_type>> want = {
        {"encoder.conv1.weight", {{3, 80, 64}, wtype}},
        {"encoder.conv1.bias", {{1, 64}, GGML_TYPE_F32}},
        {"encoder.conv2.weight", {{3, 64, 64}, wtype}},
        {"encoder.positional_embedding", {{64, 1500}, GGML_TYPE_F32}},
        {"encoder.blocks.1.mlp.0.weight", {{64, 256}, wtype}},
        {"encoder.blocks.1.mlp.2.weight", {{256, 64}, wtype}},
        {"encoder.blocks.0.attn.key.weight", {{64, 64}, wtype}},
        {"encoder.blocks.0.attn_ln.bias", {{64}, GGML_TYPE_F32}},
        {"decoder.token_embedding.weight", {{64, 363}, wtype}},
        {"decoder.positional_embedding", {{64, 64}, GGML_TYPE_F32}},
        {"decoder.blocks.1.cross_attn.query.bias", {{64}, GGML_TYPE_F32}},
        {"decoder.ln.weight", {{64}, GGML_TYPE_F32}},
    };
    for (const auto& [name, shape_type] : want) {
        auto it = p.tensors.find(name);
        ASSERT_NE(it, p.tensors.end()) << name;
        EXPECT_EQ(it->second.ne, shape_type.first) << name;
        EXPECT_EQ(it->second.type, shape_type.second) << name;
    }
}

// Covers every TEST_P of the suite, including the one defined further down, since gtest pairs
// tests with parameters only when the run starts.
INSTANTIATE_TEST_SUITE_P(Dtypes, StreamTypes, ::testing::Values(WhisperDtype::f32, WhisperDtype::f16, WhisperDtype::bf16));

// Rewrites a safetensors file tensor by tensor: `edit` may rename a tensor,
// change its shape (same element count) or drop it (empty name).
void rewrite(const fs::path& from, const fs::path& to,
             const std::function<void(std::string& name, std::vector<std::uint64_t>& shape)>& edit) {
    auto file = quill::ml::SafetensorsFile::open(from);
    ASSERT_TRUE(file);
    // The ordered object keeps the tensors in the order they are visited, which is also the order
    // of their data.
    nlohmann::ordered_json header = nlohmann::ordered_json::object();
    std::string data;
    for (const auto& t : file->tensors()) {
        std::string name = t.name;
        std::vector<std::uint64_t> shape = t.shape;
        edit(name, shape);
        // Skipped before its bytes are appended, so the offsets of later tensors close up and
        // leave no hole.
        if (name.empty()) continue;
        auto bytes = file->bytes(t);
        // The type is written as F32 without looking at the source, so the model passed in must
        // hold F32 weights. The offsets count from the start of the data section and are taken
        // before the append: with 100 bytes collected, a 40-byte tensor gets [100, 140].
        header[name] = {{"dtype", "F32"}, {"shape", shape}, {"data_offsets", {data.size(), data.size() + bytes.size()}}};
        data.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    }
    std::string h = header.dump();
    // A safetensors file opens with the header length as a 64-bit little-endian integer, then the
    // JSON header, then the data. The memcpy writes host order, so this relies on a little-endian
    // machine.
    std::string out(8, '\0');
    const std::uint64_t n = h.size();
    std::memcpy(out.data(), &n, 8);
    write_bytes(to, out + h + data);
}

// Each case spoils one tensor of a good model and expects the exact message from the plan, before
// anything is read from a stream.
TEST(StreamPlan, RefusesWeightsThatDoNotFitTheConfiguration) {
    TempFolder dir("stt-plan");
    const fs::path m = tiny_model(dir / "m");
    struct Case {
        const char* what;
        std::function<void(std::string&, std::vector<std::uint64_t>&)> edit;
        std::string error;
    };
    const Case cases[] = {
        {"an unknown tensor",
         [](std::string& n, auto&) {
             // The rename also leaves fc1.bias missing, so the expected message shows that the
             // unknown name is what gets reported.
             if (n == "model.encoder.layers.1.fc1.bias") n = "model.encoder.layers.1.fc3.bias";
         },
         "unknown tensor model.encoder.layers.1.fc3.bias"},
        {"a layer the configuration lacks",
         [](std::string& n, auto&) {
             // The model has two decoder layers, 0 and 1, so 2 is the first index out of range.
             if (n == "model.decoder.layer_norm.bias") n = "model.decoder.layers.2.fc1.bias";
         },
         "unknown tensor model.decoder.layers.2.fc1.bias"},
        {"a transposed matrix",
         [](std::string& n, std::vector<std::uint64_t>& s) {
             // Both orders hold 16384 elements, so the byte count still fits and only the shape
             // gives it away. The message quotes shapes in file order, not ggml order.
             if (n == "model.encoder.layers.0.fc1.weight") std::swap(s[0], s[1]);
         },
         "tensor model.encoder.layers.0.fc1.weight has shape [64, 256], expected [256, 64]"},
        {"a missing tensor",
         [](std::string& n, auto&) {
             if (n == "model.decoder.layers.1.encoder_attn.k_proj.weight") n.clear();
         },
         "missing tensor model.decoder.layers.1.encoder_attn.k_proj.weight"},
        {"a conv kernel of the wrong bins",
         [](std::string& n, std::vector<std::uint64_t>& s) {
             // 64 * 40 * 6 and 64 * 80 * 3 are both 15360, so the file itself stays well formed.
             if (n == "model.encoder.conv1.weight") s = {64, 40, 6};
         },
         "tensor model.encoder.conv1.weight has shape [64, 40, 6], expected [64, 80, 3]"},
    };
    for (const Case& c : cases) {
        rewrite(m / "model.safetensors", dir / "edited.safetensors", c.edit);
        Loaded l = open_model(m);
        // Must open without complaint, so that the refusal below comes from the plan and not from
        // the safetensors reader.
        auto weights = quill::ml::SafetensorsFile::open(dir / "edited.safetensors");
        ASSERT_TRUE(weights) << weights.error();
        auto stream = WhisperModelStream::plan(l.config, l.tokenizer, *mel_filter_bank(80), *weights);
        ASSERT_FALSE(stream) << c.what;
        EXPECT_EQ(stream.error(), c.error) << c.what;
    }
}


// The stream read in pieces of an odd size, which end inside heads and
// tensor data alike.
std::vector<std::uint8_t> read_in_pieces(WhisperModelStream& stream, std::size_t piece) {
    // A read of 0 bytes ends the loop both at the end of the stream and after a fault, so callers
    // have to look at error() to tell them apart. Only the first n bytes of the buffer are kept,
    // as a read may come back short.
    std::vector<std::uint8_t> out;
    std::vector<std::uint8_t> buf(piece);
    for (std::size_t n; (n = stream.read(buf.data(), buf.size())) > 0;) out.insert(out.end(), buf.begin(), buf.begin() + n);
    return out;
}

TEST_P(StreamTypes, GivesTheSameBytesWhateverSizeTheLoaderReads) {
    TempFolder dir("stt-pieces");
    Loaded m = open_tiny(dir, GetParam());
    const auto filters = *mel_filter_bank(80);
    // Reading moves a stream forward, so each way of reading gets its own, planned from the same
    // parts.
    auto whole = WhisperModelStream::plan(m.config, m.tokenizer, filters, m.weights);
    auto pieces = WhisperModelStream::plan(m.config, m.tokenizer, filters, m.weights);
    ASSERT_TRUE(whole && pieces);
    const std::vector<std::uint8_t> all = whole->read_all();
    // 999 is not a multiple of 4, so pieces also end inside single integers and floats.
    EXPECT_EQ(read_in_pieces(*pieces, 999), all);
    EXPECT_TRUE(pieces->error().empty()) << pieces->error();

    // A tensor kept as stored reaches the loader byte for byte.
    const quill::ml::TensorInfo* fc1 = m.weights.find("model.encoder.layers.1.fc1.weight");
    ASSERT_NE(fc1, nullptr);
    // BF16 matrices are converted to F16 on the way, so their stored bytes are not expected in the
    // stream.
    if (fc1->dtype != quill::ml::Dtype::BF16) {
        const auto stored = m.weights.bytes(*fc1);
        EXPECT_NE(std::search(all.begin(), all.end(), stored.begin(), stored.end()), all.end());
    }
}

// The weights file cut short after it was opened (another program rewriting
// it in place): the stream ends with the fault of the first tensor that lies
// past the cut, and whisper.cpp's loader, fed from it, does not crash.
TEST(StreamRead, FailsOnAWeightsFileCutShortAfterItWasOpened) {
    struct Case {
        WhisperDtype dtype;
        const char* tensor;  // cut in the middle of its bytes
    };
    const Case cases[] = {
        {WhisperDtype::f32, "model.encoder.layers.1.fc1.weight"},               // kept as stored
        {WhisperDtype::f32, "model.decoder.layers.1.final_layer_norm.bias"},    // kept as stored
        {WhisperDtype::f16, "model.encoder.layers.1.fc1.weight"},               // kept as stored
        {WhisperDtype::f16, "model.encoder.layers.0.self_attn_layer_norm.bias"},  // widened to F32
        {WhisperDtype::bf16, "model.decoder.embed_tokens.weight"},              // narrowed to F16
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tensor);
        // A fresh model for each case, because the cut ruins the weights file.
        TempFolder dir("stt-cut");
        Loaded m = open_tiny(dir, c.dtype);
        const quill::ml::TensorInfo* cut = m.weights.find(c.tensor);
        ASSERT_NE(cut, nullptr);
        // Has to follow the open, which would otherwise see the short file from the start. For the
        // F32 fc1 matrix of 65536 bytes the file ends 32768 bytes into its data.
        fs::resize_file(dir / "m" / "model.safetensors", cut->offset + cut->size / 2);
        const std::string want = std::string(c.tensor) + ": the file is shorter than when it was opened";

        const auto filters = *mel_filter_bank(80);
        // Planning still succeeds after the cut; the shortage comes to light only when the
        // tensor's bytes are read.
        auto stream = WhisperModelStream::plan(m.config, m.tokenizer, filters, m.weights);
        ASSERT_TRUE(stream) << stream.error();
        read_in_pieces(*stream, 4096);
        EXPECT_EQ(stream->error(), want);
        // A faulted stream must also report its end, or a loader that polls for the end would keep
        // asking for more.
        EXPECT_TRUE(stream->at_end());

        // The first stream is spent, so whisper.cpp gets a new one that runs into the same cut.
        auto loaded = WhisperModelStream::plan(m.config, m.tokenizer, filters, m.weights);
        ASSERT_TRUE(loaded);
        whisper_context_params params = whisper_context_default_params();
        params.use_gpu = false;
        whisper_model_loader loader = loaded->loader();
        // A failed load gives a null context, which whisper_free accepts. The test is that this
        // line returns and that the stream still names the tensor afterwards.
        whisper_free(whisper_init_with_params(&loader, params));
        EXPECT_EQ(loaded->error(), want);
    }
}

}  // namespace
