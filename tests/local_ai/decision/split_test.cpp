// The split of a downloaded decision model: refusals on hand-written bytes,
// the two outputs of real decision GGUFs compared with llama.cpp's and
// ggml's own reading, the all-or-nothing replacement of existing files, and
// the commands over the headless app.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <map>

#include "decision_gguf.hpp"
#include "ggml.h"
#include "gguf.h"
#include "hand_gguf.hpp"
#include "llama.h"
#include "local_ai/decision/decision_commands.hpp"
#include "local_ai/decision/gguf_split.hpp"
#include "local_ai/decision/pointer_head.hpp"
#include "models/download_registry.hpp"
#include "model_files_fixture.hpp"
#include "temp_folder.hpp"

namespace quill {
namespace {

namespace fs = std::filesystem;
using local_ai::decision::PointerHead;
using testing::HandGguf;
using testing::HandTensor;
using testing::kv;
using testing::kv_f32;
using testing::kv_str;
using testing::kv_u32;

// A file that cannot be opened reads as an empty string, so comparing it with expected contents
// fails instead of throwing.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}
// The temporary stream is closed at the end of the statement, so the bytes are in the file before
// the next statement reads it.
void write_bytes(const fs::path& p, std::string_view bytes) { std::ofstream(p, std::ios::binary) << bytes; }

struct GgufFree {
    void operator()(gguf_context* g) const { gguf_free(g); }
};
struct CtxFree {
    void operator()(ggml_context* c) const { ggml_free(c); }
};
// Owns the two handles that one load returns: the metadata, and the ggml context with the tensors
// and their data. They are freed separately.
struct Loaded {
    std::unique_ptr<gguf_context, GgufFree> gguf;
    std::unique_ptr<ggml_context, CtxFree> tensors;
};
Loaded load_gguf(const fs::path& p) {
    ggml_context* ctx = nullptr;
    gguf_init_params params{false, &ctx};
    // The load has to run before ctx is read, since it is what fills ctx in. Braces guarantee
    // this: the initializers in them are evaluated from left to right, which the arguments of an
    // ordinary call are not. With no_alloc false the tensor data is read as well, so it can be
    // compared.
    Loaded out{std::unique_ptr<gguf_context, GgufFree>(gguf_init_from_file(p.c_str(), params)),
               std::unique_ptr<ggml_context, CtxFree>(ctx)};
    return out;
}

// Bytes of a fixed-size GGUF value type.
std::size_t value_size(gguf_type type) {
    switch (type) {
        case GGUF_TYPE_UINT8: case GGUF_TYPE_INT8: case GGUF_TYPE_BOOL: return 1;
        case GGUF_TYPE_UINT16: case GGUF_TYPE_INT16: return 2;
        case GGUF_TYPE_UINT32: case GGUF_TYPE_INT32: case GGUF_TYPE_FLOAT32: return 4;
        // What is left for fixed sizes is the 64-bit integers and the double. Strings and arrays
        // have no fixed size, and the caller handles them before it gets here.
        default: return 8;
    }
}

class Split : public ::testing::Test {
protected:
    // Writes the bytes as the download and splits it into fixed names in the test's own folder.
    // Repeated calls in one test overwrite the same source file.
    Status split(const std::string& bytes) {
        write_bytes(dir_.path() / "src.gguf", bytes);
        return local_ai::decision::split_decision_file(dir_.path() / "src.gguf", dir_.path() / "model.gguf",
                                             dir_.path() / "head.safetensors");
    }
    std::string error_of(const std::string& bytes) {
        auto r = split(bytes);
        return r ? std::string("(succeeded)") : r.error();
    }
    testing::TempFolder dir_;
};

// Extra entries go after the three defaults, so the model stays valid up to the entry under test.
HandGguf with_entries(std::vector<std::string> extra) {
    HandGguf g;
    for (auto& e : extra) g.entries.push_back(std::move(e));
    return g;
}

TEST_F(Split, RefusalsOfTheReaderAndTheDecisionChecks) {
    struct Case {
        const char* what;
        std::string bytes;
        std::string error;
    };
    std::vector<Case> cases;
    cases.push_back({"short file", "GG", "GGUF: the file is shorter than its header says"});
    // Only the four magic bytes differ; the rest is a whole valid file.
    cases.push_back({"other magic", "GGUX" + HandGguf().bytes().substr(4), "not a GGUF file"});
    {
        HandGguf g;
        g.version = 2;
        cases.push_back({"version 2", g.bytes(), "GGUF version 2 isn't handled"});
    }
    {
        HandGguf g;
        // A million tensors cannot fit into a file of a few hundred bytes, so the count itself is
        // refused.
        g.tensor_count_override = 1'000'000;
        cases.push_back({"tensor count", g.bytes(), "GGUF: more entries than the file can hold"});
        HandGguf h;
        // The smallest entry takes 13 bytes: 8 for the key's length, none for an empty key, 4 for
        // the type and 1 for the value. One more than size / 13 therefore cannot fit, and it is
        // the lowest count this bound refuses.
        h.entry_count_override = h.bytes().size() / 13 + 1;
        cases.push_back({"entry count", h.bytes(), "GGUF: more entries than the file can hold"});
    }
    {
        HandGguf g;
        g.entries.erase(g.entries.begin());
        cases.push_back({"no architecture", g.bytes(), "GGUF has no architecture"});
        HandGguf h;
        // Entry 0 of the default model is the architecture, entry 1 the decision type and entry 2
        // the temperature. The cases here replace or remove them by index, so their order in
        // HandGguf matters.
        h.entries[1] = kv_str("llama.decision.type", "other");
        cases.push_back({"other decision type", h.bytes(), "this GGUF is not a Tirn decision model"});
    }
    {
        HandGguf g;
        const double t = 0.7;
        // The key is right but the value is a double. It is not converted, so the file counts as
        // having no temperature.
        g.entries[2] = kv("llama.decision.temperature.choice", 12, std::string(reinterpret_cast<const char*>(&t), 8));
        cases.push_back({"f64 temperature", g.bytes(), "Tirn GGUF has no temperature"});
    }
    {
        HandGguf g;
        g.entries[2] = kv_f32("llama.decision.temperature.choice", 0.7f);
        // 0.01 apart is a real difference. The test below has the case where two values count as
        // the same.
        g.entries.push_back(kv_f32("llama.decision.temperature.score", 0.71f));
        cases.push_back({"two temperatures", g.bytes(),
                         "Tirn GGUF has different temperatures per question type, which isn't handled"});
    }
    // Rounding up to a multiple of 0 would divide by zero, so the value has to be refused before
    // any layout is worked out.
    cases.push_back({"alignment 0", with_entries({kv_u32("general.alignment", 0)}).bytes(), "GGUF: alignment 0"});
    // Five levels are one too many; the test of nested arrays below passes with four.
    cases.push_back({"arrays five deep", with_entries({kv("x.nested", 9, testing::nested_array(5))}).bytes(),
                     "GGUF: arrays nested too deep"});
    cases.push_back({"value type 13", with_entries({kv("x.odd", 13, "")}).bytes(), "GGUF: unknown value type 13"});
    {
        std::string len;
        // 2^30 + 1 is just over the limit. None of these bytes are in the file, so the message
        // also shows that the limit is checked before the length is compared with the file's end.
        testing::put_u64(len, 1'073'741'825);
        cases.push_back({"string over 1 GiB", with_entries({kv("x.s", 8, len)}).bytes(), "GGUF: string too long"});
        std::string past;
        // Within the limit for strings, but the file ends long before, so the other message is
        // due.
        testing::put_u64(past, 1'000'000);
        cases.push_back({"string past the end", with_entries({kv("x.s", 8, past + "abc")}).bytes(),
                         "GGUF: the file is shorter than its header says"});
        // The value is element type 6, the 32-bit float, and a count of 2^60 - 1, lowest byte
        // first. The lengths 4 and 8 are passed because the first literal contains zero bytes, at
        // which it would otherwise end.
        cases.push_back({"array count past the end", with_entries({kv("x.a", 9, std::string("\x06\0\0\0", 4) + std::string("\xff\xff\xff\xff\xff\xff\xff\x0f", 8))}).bytes(),
                         "GGUF: the file is shorter than its header says"});
        // C3 opens a two-byte character, but 28 cannot continue one.
        cases.push_back({"key not UTF-8", with_entries({kv_u32("x.\xc3\x28", 1)}).bytes(), "GGUF: string is not UTF-8"});
    }
    {
        HandGguf g;
        std::string bytes = g.bytes();
        // Cut inside the padding before the data.
        std::uint64_t data = 0;
        // Each tensor is padded to 32 bytes: 32 + 64 + 32 = 128, the last being the 16 bytes of
        // the bias. The data therefore starts 128 bytes before the end.
        for (const auto& t : g.tensors) data += (t.data.size() + 31) / 32 * 32;
        const std::size_t data_start = bytes.size() - data;
        ASSERT_GT(data_start % 64, 0u);
        // The header ends at byte 322 and the data starts at 352. The cut at 351 leaves the whole
        // header and most of its padding, so nothing but the data is missing.
        cases.push_back({"no data", bytes.substr(0, data_start - 1), "GGUF: no tensor data"});
    }
    {
        // The last tensor's offset is past the data's end.
        HandGguf g;
        std::string bytes = g.bytes();
        const std::string name = "cls.output.bias";
        // Steps over what follows the name in the tensor's entry: 4 bytes for the number of
        // dimensions, 8 for its single dimension and 4 for the type. That is where the 8-byte
        // offset lies.
        const std::size_t at = bytes.find(name) + name.size() + 4 + 8 + 4;
        std::uint64_t far = 1'000'000;
        std::memcpy(bytes.data() + at, &far, 8);
        cases.push_back({"tensor past the end", bytes, "GGUF: a tensor starts past the end of the file"});
    }
    {
        // A tensor off the alignment: the model file pads each tensor to a
        // whole alignment, so many such tensors in a small download would
        // make a huge model file.
        HandGguf g;
        std::string bytes = g.bytes();
        const std::string name = "cls.output.bias";
        const std::size_t at = bytes.find(name) + name.size() + 4 + 8 + 4;
        std::uint64_t offset = 0;
        std::memcpy(&offset, bytes.data() + at, 8);
        // The bias lies at 32 + 64 = 96, a multiple of 32. At 100 it would still start inside the
        // file, so the alignment is what gets refused.
        offset += 4;
        std::memcpy(bytes.data() + at, &offset, 8);
        cases.push_back({"tensor off the alignment", bytes, "GGUF: tensor cls.output.bias is not aligned to 32 bytes"});
    }
    {
        HandGguf g;
        g.tensors.pop_back();
        cases.push_back({"no bias", g.bytes(), "Tirn GGUF has no cls.output.bias"});
        HandGguf odd;
        // The second dimension counts the outputs, of which half belong to the query and half to
        // the key. Three cannot be halved. The bias is changed along with it, so that the two
        // still agree.
        odd.tensors[1].dims = {4, 3};
        odd.tensors[2].dims = {3};
        cases.push_back({"odd head", odd.bytes(), "Tirn head has the wrong shape"});
        HandGguf bias2;
        // Still four values, but in two dimensions. The shape is compared and not just the count,
        // and the same goes for the weight of 16 below.
        bias2.tensors[2].dims = {4, 1};
        cases.push_back({"bias of two dims", bias2.bytes(), "Tirn head has the wrong shape"});
        HandGguf one;
        one.tensors[1].dims = {16};
        cases.push_back({"weight of one dim", one.bytes(), "Tirn head has the wrong shape"});
        HandGguf huge;
        // 2^33 x 2^32 is 2^65, which would wrap to 0 in 64 bits and look like an empty weight. The
        // bias matches the second dimension, so the product is what fails.
        huge.tensors[1].dims = {1ull << 33, 1ull << 32};
        huge.tensors[2].dims = {1ull << 32};
        cases.push_back({"weight count overflows", huge.bytes(), "Tirn head has the wrong shape"});
        HandGguf wide;  // counts that fit 64 bits, but no head file holds them
        // 65536 x 4096 is 2^28 values, or 2^30 bytes as floats, four times the limit. The tensor's
        // data here is far too short as well, so the message shows that the size is judged first.
        wide.tensors[1].dims = {65536, 4096};
        wide.tensors[2].dims = {4096};
        cases.push_back({"head too large", wide.bytes(),
                         "Tirn head is too large: 65536 x 4096 values (a head file is at most 268435456 bytes)"});
        HandGguf q4;
        q4.tensors[1].type = 2;
        cases.push_back({"Q4_0 head", q4.bytes(), "Tirn head stored as GGUF type 2, which isn't handled"});
        HandGguf shortw;
        // The weight needs 64 bytes, but its data is 16, padded to 32, and then the bias begins.
        // From the weight's start to the end of the file there are still 64 bytes, so the end of
        // the file alone would not reveal this; the start of the next tensor does.
        shortw.tensors[1].data = testing::f32_bytes({1, 2, 3, 4});
        cases.push_back({"short weight", shortw.bytes(), "Tirn head tensor is truncated"});
    }
    for (const auto& c : cases) EXPECT_EQ(error_of(c.bytes), c.error) << c.what;
}

TEST_F(Split, TemperaturesWithinAMillionthPassAndTheFirstIsKept) {
    HandGguf g;
    g.entries[2] = kv_f32("llama.decision.temperature.choice", 0.7f);
    // The two values are about 0.0000005 apart, under a millionth, so they count as one
    // temperature.
    g.entries.push_back(kv_f32("llama.decision.temperature.score", 0.7000005f));
    ASSERT_TRUE(split(g.bytes()));
    auto head = local_ai::decision::read_pointer_head(dir_.path() / "head.safetensors");
    ASSERT_TRUE(head) << head.error();
    EXPECT_EQ(head->temperature, 0.7f);
    // The header holds the short text and not the digits of the nearest float, 0.699999988.
    EXPECT_NE(read_file(dir_.path() / "head.safetensors").find("\"temperature\":\"0.7\""), std::string::npos);
}

TEST_F(Split, HeadOfTheHandModelSplitsIntoQueryAndKeyHalves) {
    ASSERT_TRUE(split(HandGguf().bytes()));
    auto head = local_ai::decision::read_pointer_head(dir_.path() / "head.safetensors");
    ASSERT_TRUE(head) << head.error();
    EXPECT_EQ(head->hidden_size, 4u);
    EXPECT_EQ(head->head_dim, 2u);
    // The weight has four rows of four. The first two rows go to the query and the last two to the
    // key, and the bias is halved the same way.
    EXPECT_EQ(head->q_weight, (std::vector<float>{1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(head->k_weight, (std::vector<float>{9, 10, 11, 12, 13, 14, 15, 16}));
    EXPECT_EQ(head->q_bias, (std::vector<float>{-1, -2}));
    EXPECT_EQ(head->k_bias, (std::vector<float>{-3, -4}));
    EXPECT_EQ(head->temperature, 0.5f);
    const std::string bytes = read_file(dir_.path() / "head.safetensors");
    std::uint64_t n = 0;
    // The file begins with the header's length in 8 bytes, and the JSON follows at byte 8.
    std::memcpy(&n, bytes.data(), 8);
    // The whole header is compared as text, which fixes the order as well as the values. The
    // tensors are laid out in the order of their names: k.bias takes 2 x 4 = 8 bytes, k.weight 2 x
    // 4 x 4 = 32, then the query's two, ending at 80.
    EXPECT_EQ(bytes.substr(8, n),
              R"({"__metadata__":{"format":"tirn-pointer-head/1","head_dim":"2","temperature":"0.5"},)"
              R"("k.bias":{"data_offsets":[0,8],"dtype":"F32","shape":[2]},)"
              R"("k.weight":{"data_offsets":[8,40],"dtype":"F32","shape":[2,4]},)"
              R"("q.bias":{"data_offsets":[40,48],"dtype":"F32","shape":[2]},)"
              R"("q.weight":{"data_offsets":[48,80],"dtype":"F32","shape":[2,4]}})");
}

TEST_F(Split, NestedArraysFourDeepAreCopiedAsTheyWere) {
    const std::string entry = kv("x.nested", 9, testing::nested_array(4));
    ASSERT_TRUE(split(with_entries({entry}).bytes()));
    // The search is for the entry's exact bytes, with key, type and value together, so a value
    // written again in another form would not be found.
    EXPECT_NE(read_file(dir_.path() / "model.gguf").find(entry), std::string::npos);
}

TEST_F(Split, AlignmentStoredAs64BitIsIgnored) {
    std::string value;
    testing::put_u64(value, 64);
    // Type 10 is the 64-bit unsigned integer. The alignment counts only as a 32-bit value, so the
    // source keeps the default layout of 32 and still has to be read correctly.
    ASSERT_TRUE(split(with_entries({kv("general.alignment", 10, value)}).bytes()));
    const std::string out = read_file(dir_.path() / "model.gguf");
    // One kept tensor of 32 bytes, on a 32-byte boundary after a header
    // padded by fewer than 32 bytes.
    ASSERT_GT(out.size(), 32u);
    // The head's two tensors are gone, so token_embd.weight is the one left and its 32 bytes end
    // the file.
    EXPECT_EQ(out.substr(out.size() - 32), testing::f32_bytes({1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ((out.size() - 32) % 32, 0u);
    // Counts back from the byte before the data. The zeros include the end of the header as well
    // as the padding, as the tensor's type and offset are both 0.
    std::size_t zeros = 0;
    while (out[out.size() - 33 - zeros] == '\0') ++zeros;
    EXPECT_LT(zeros, 32u);
}

TEST(ShortestFloatText, NoExponentAndRoundTrips) {
    EXPECT_EQ(local_ai::decision::shortest_float_text(1.0f), "1");
    EXPECT_EQ(local_ai::decision::shortest_float_text(0.25f), "0.25");
    // 0.7f is really 0.699999988, but "0.7" is the shortest text that reads back as the same
    // float.
    EXPECT_EQ(local_ai::decision::shortest_float_text(0.7f), "0.7");
    // Small values are written out in full, because the text is to have no exponent.
    EXPECT_EQ(local_ai::decision::shortest_float_text(1e-7f), "0.0000001");
}

TEST(HalfFloats, AgreeWithGgml) {
    // There are just 65536 half floats, so every one is tried, with infinities, subnormals and
    // NaNs among them.
    for (std::uint32_t h = 0; h < 0x10000; ++h) {
        const float ours = local_ai::decision::f16_to_f32(static_cast<std::uint16_t>(h));
        const float theirs = ggml_fp16_to_fp32(static_cast<ggml_fp16_t>(h));
        // The bits are compared, because a NaN is not equal to itself and 0 equals -0 when
        // compared as floats.
        ASSERT_EQ(std::memcmp(&ours, &theirs, 4), 0) << std::hex << h;
    }
}

// ---- real decision models written with the gguf API ----------------------

class SplitOfType : public ::testing::TestWithParam<std::uint32_t> {};

TEST_P(SplitOfType, ModelLoadsAndKeepsEverythingButTheHead) {
    testing::TempFolder dir;
    fixtures::DecisionGgufOptions options;
    // The parameter is the type in which the head is stored. The rest of the model is the same in
    // each run.
    options.head_type = GetParam();
    const fs::path src = dir.path() / "src.gguf", model = dir.path() / "m.gguf", head = dir.path() / "h.safetensors";
    ASSERT_TRUE(fixtures::write_decision_gguf(src, options));
    auto r = local_ai::decision::split_decision_file(src, model, head);
    ASSERT_TRUE(r) << r.error();

    Loaded a = load_gguf(src), b = load_gguf(model);
    ASSERT_TRUE(a.gguf && b.gguf);
    // Every key but the output width, with the same type and bytes.
    ASSERT_EQ(gguf_get_n_kv(b.gguf.get()), gguf_get_n_kv(a.gguf.get()) - 1);
    // The output width describes the head that was taken out, so it must not stay in the text
    // model. This one key accounts for the difference of 1 in the counts.
    EXPECT_EQ(gguf_find_key(b.gguf.get(), "llama.embedding_length_out"), -1);
    for (std::int64_t i = 0; i < gguf_get_n_kv(a.gguf.get()); ++i) {
        const std::string key = gguf_get_key(a.gguf.get(), i);
        if (key == "llama.embedding_length_out") continue;
        // Looked up by name, since the entries after the dropped key have moved up by one.
        const std::int64_t j = gguf_find_key(b.gguf.get(), key.c_str());
        ASSERT_GE(j, 0) << key;
        const auto type = gguf_get_kv_type(a.gguf.get(), i);
        ASSERT_EQ(gguf_get_kv_type(b.gguf.get(), j), type) << key;
        // Strings and arrays have accessors of their own in the gguf API. Just the fixed-size
        // values can be compared through a plain data pointer, as in the last branch.
        if (type == GGUF_TYPE_STRING) {
            EXPECT_STREQ(gguf_get_val_str(a.gguf.get(), i), gguf_get_val_str(b.gguf.get(), j)) << key;
        } else if (type == GGUF_TYPE_ARRAY) {
            const auto et = gguf_get_arr_type(a.gguf.get(), i);
            const std::size_t n = gguf_get_arr_n(a.gguf.get(), i);
            ASSERT_EQ(gguf_get_arr_n(b.gguf.get(), j), n) << key;
            if (et == GGUF_TYPE_STRING) {
                // An array of strings has no single block of bytes to compare, so its elements are
                // read one at a time.
                for (std::size_t k = 0; k < n; ++k) {
                    ASSERT_STREQ(gguf_get_arr_str(a.gguf.get(), i, k), gguf_get_arr_str(b.gguf.get(), j, k)) << key;
                }
            } else {
                EXPECT_EQ(std::memcmp(gguf_get_arr_data(a.gguf.get(), i), gguf_get_arr_data(b.gguf.get(), j),
                                      n * value_size(et)), 0) << key;
            }
        } else {
            EXPECT_EQ(std::memcmp(gguf_get_val_data(a.gguf.get(), i), gguf_get_val_data(b.gguf.get(), j),
                                  value_size(type)), 0) << key;
        }
    }
    // Every tensor but the head's, same dims, type and bytes.
    ASSERT_EQ(gguf_get_n_tensors(b.gguf.get()), gguf_get_n_tensors(a.gguf.get()) - 2);
    for (ggml_tensor* t = ggml_get_first_tensor(a.tensors.get()); t; t = ggml_get_next_tensor(a.tensors.get(), t)) {
        const std::string name = ggml_get_name(t);
        if (name == "GGUF tensor data binary blob") continue;  // the loader's own buffer
        ggml_tensor* u = ggml_get_tensor(b.tensors.get(), name.c_str());
        if (name.starts_with("cls.output.")) {
            EXPECT_EQ(u, nullptr) << name;
            continue;
        }
        ASSERT_NE(u, nullptr) << name;
        EXPECT_EQ(u->type, t->type) << name;
        for (int d = 0; d < GGML_MAX_DIMS; ++d) EXPECT_EQ(u->ne[d], t->ne[d]) << name;
        ASSERT_EQ(ggml_nbytes(u), ggml_nbytes(t));
        EXPECT_EQ(std::memcmp(u->data, t->data, ggml_nbytes(t)), 0) << name;
    }

    // The head holds ggml's own reading of each type.
    auto parsed = local_ai::decision::read_pointer_head(head);
    ASSERT_TRUE(parsed) << parsed.error();
    // Reads a tensor of the source as floats with ggml's own conversion, as the reference for the
    // split's conversion. F32 needs none and is copied.
    const auto to_float = [&](const char* name) {
        ggml_tensor* t = ggml_get_tensor(a.tensors.get(), name);
        std::vector<float> out(static_cast<std::size_t>(ggml_nelements(t)));
        if (t->type == GGML_TYPE_F32) std::memcpy(out.data(), t->data, out.size() * 4);
        else ggml_get_type_traits(t->type)->to_float(t->data, out.data(), ggml_nelements(t));
        return out;
    };
    std::vector<float> w = parsed->q_weight, bias = parsed->q_bias;
    // The key's half is appended to the query's, which puts the rows back in the order of the
    // source tensor, so the whole can be compared at once.
    w.insert(w.end(), parsed->k_weight.begin(), parsed->k_weight.end());
    bias.insert(bias.end(), parsed->k_bias.begin(), parsed->k_bias.end());
    EXPECT_EQ(w, to_float("cls.output.weight"));
    EXPECT_EQ(bias, to_float("cls.output.bias"));
    EXPECT_EQ(parsed->hidden_size, options.model.n_embd);
    EXPECT_EQ(parsed->head_dim, options.head_dim);
    EXPECT_EQ(parsed->temperature, 0.7f);

    // llama.cpp loads the model file as a text model.
    llama_backend_init();
    llama_model_params mp = llama_model_default_params();
    mp.n_gpu_layers = 0;
    llama_model* loaded = llama_model_load_from_file(model.c_str(), mp);
    ASSERT_NE(loaded, nullptr);
    // The model must report its own embedding width and not the width of the removed head's
    // output.
    EXPECT_EQ(llama_model_n_embd(loaded), static_cast<std::int32_t>(options.model.n_embd));
    llama_model_free(loaded);
}

// These are ggml's type numbers, and they become readable names in the test's suffix. googletest
// allows just letters, digits and underscores there.
INSTANTIATE_TEST_SUITE_P(HeadTypes, SplitOfType, ::testing::Values(0u, 1u, 8u, 30u),
                         [](const auto& info) {
                             switch (info.param) {
                                 case 0: return std::string("F32");
                                 case 1: return std::string("F16");
                                 case 8: return std::string("Q8_0");
                                 default: return std::string("BF16");
                             }
                         });

TEST(SplitLayout, Alignment64PutsEveryTensorOnA64ByteBoundary) {
    testing::TempFolder dir;
    fixtures::DecisionGgufOptions options;
    options.alignment = 64;
    ASSERT_TRUE(fixtures::write_decision_gguf(dir.path() / "s.gguf", options));
    ASSERT_TRUE(local_ai::decision::split_decision_file(dir.path() / "s.gguf", dir.path() / "m.gguf", dir.path() / "h.st"));
    Loaded b = load_gguf(dir.path() / "m.gguf");
    ASSERT_TRUE(b.gguf);
    EXPECT_EQ(gguf_get_alignment(b.gguf.get()), 64u);
    // Tensor offsets count from the start of the data. A tensor lies on a 64-byte boundary in the
    // file when both this start and its own offset are multiples of 64.
    EXPECT_EQ(gguf_get_data_offset(b.gguf.get()) % 64, 0u);
    for (std::int64_t i = 0; i < gguf_get_n_tensors(b.gguf.get()); ++i)
        EXPECT_EQ(gguf_get_tensor_offset(b.gguf.get(), i) % 64, 0u);
}

// ---- the split inside the models folder -----------------------------------

// Every file of a folder (links as links), by name.
std::map<std::string, std::string> folder_files(const fs::path& dir) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        // The link test comes first, because reading the path would follow the link and show the
        // target's contents. This way a link replaced by a file with equal contents still counts
        // as a change.
        out[name] = e.is_symlink() ? "link to " + fs::read_symlink(e.path()).string() : read_file(e.path());
    }
    return out;
}

class SplitInFolder : public testing::ModelFilesTest {
protected:
    void TearDown() override {
        // The faults and hooks are global to the program, so they are cleared here even when a
        // failed ASSERT ended the test before its own reset.
        local_ai::decision::test_inject_split_fault(local_ai::decision::SplitFault::none);
        local_ai::decision::test_use_named_temporaries(false);
        local_ai::decision::test_on_split_written({});
    }
    // Sets up the situation of a repeated split: a real download, and both targets present with
    // recognisable old contents. Its bytes are kept in order to show later that a failure did not
    // alter the download.
    void SetUp() override {
        fs::create_directories(models_);
        ASSERT_TRUE(fixtures::write_decision_gguf(models_ / "tirn-dl.gguf"));
        source_bytes_ = read_file(models_ / "tirn-dl.gguf");
        testing::write_file(models_ / "tirn-m.gguf", "old model");
        testing::write_file(models_ / "tirn-m-head.safetensors", "old head");
    }
    commands::CommandResult prepare(const std::string& model, const std::string& head,
                                    const std::string& source = "tirn-dl.gguf") {
        return call(&commands::local_ai_tirn_prepare, "local_ai_tirn_prepare",
                    {{"sourceFile", source}, {"modelFile", model}, {"headFile", head}});
    }
    // The state after a refusal or failed write: all three files as SetUp left them, and no
    // partial file beside the targets.
    void expect_untouched() {
        EXPECT_EQ(read_file(models_ / "tirn-dl.gguf"), source_bytes_);
        EXPECT_EQ(read_file(models_ / "tirn-m.gguf"), "old model");
        EXPECT_EQ(read_file(models_ / "tirn-m-head.safetensors"), "old head");
        EXPECT_FALSE(fs::exists(models_ / "tirn-m.gguf.part"));
        EXPECT_FALSE(fs::exists(models_ / "tirn-m-head.safetensors.part"));
    }
    bool ready(const std::string& model, const std::string& head) {
        // The command answers with a JSON value, and the comparison with true turns it into a
        // bool. A null or any other value counts as not ready.
        return value(call(&commands::local_ai_tirn_ready, "local_ai_tirn_ready",
                          {{"modelFile", model}, {"headFile", head}})) == true;
    }
    std::string source_bytes_;
};

TEST_F(SplitInFolder, ReplacesTheTargetsDeletesTheDownloadAndIsReady) {
    EXPECT_FALSE(ready("tirn-new.gguf", "tirn-new-head.safetensors"));
    auto r = prepare("tirn-m.gguf", "tirn-m-head.safetensors");
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(std::get<json::Json>(r->value).is_null());
    // The download is deleted once both outputs are in place, since they hold all that is needed
    // from it.
    EXPECT_FALSE(fs::exists(models_ / "tirn-dl.gguf"));
    EXPECT_TRUE(local_ai::decision::read_pointer_head(models_ / "tirn-m-head.safetensors"));
    EXPECT_EQ(read_file(models_ / "tirn-m.gguf").substr(0, 4), "GGUF");
    EXPECT_FALSE(fs::exists(models_ / "tirn-m.gguf.part"));
    EXPECT_TRUE(ready("tirn-m.gguf", "tirn-m-head.safetensors"));
    // One file of the pair is not enough.
    EXPECT_FALSE(ready("tirn-m.gguf", "tirn-gone-head.safetensors"));
    // An invalid name gives false here, whereas the split answers it with an error.
    EXPECT_FALSE(ready("../tirn-m.gguf", "tirn-m-head.safetensors"));
}

TEST_F(SplitInFolder, RefusedNamesTouchNoFile) {
    struct Case {
        std::string source, model, head, error;
    };
    const Case cases[] = {
        {"tirn-dl.gguf", "tirn-dl.gguf", "tirn-m-head.safetensors", "the split must not overwrite the download"},
        {"tirn-dl.gguf", "tirn-m.gguf", "tirn-dl.gguf", "the split must not overwrite the download"},
        {"tirn-dl.gguf", "tirn-m.gguf", "tirn-m.gguf", "the model and the head need different names"},
        {"tirn-dl.gguf", "tirn-m-head.safetensors", "tirn-m-head.safetensors",
         "the model and the head need different names"},
        {"../tirn-dl.gguf", "tirn-m.gguf", "h.safetensors", "invalid model file name: ../tirn-dl.gguf"},
        {"tirn-dl.gguf", "tirn-m.gguf/", "h.safetensors", "invalid model file name: tirn-m.gguf/"},
        {"tirn-dl.gguf", "tirn-m.gguf", "h.exe", "invalid model file name: h.exe"},
    };
    for (const auto& c : cases) {
        auto r = prepare(c.model, c.head, c.source);
        ASSERT_FALSE(r) << c.model << " " << c.head;
        EXPECT_EQ(r.error(), c.error);
        // Checked after each row and not once at the end, so a refusal that changed something is
        // reported with its own names.
        expect_untouched();
    }
}

TEST_F(SplitInFolder, AFailureWhileWritingEitherOutputLeavesEveryFileAsItWas) {
    // One fault for each output. In both cases the old files must survive, so neither target may
    // be replaced before both outputs are written.
    for (auto fault : {local_ai::decision::SplitFault::head_write, local_ai::decision::SplitFault::model_write}) {
        local_ai::decision::test_inject_split_fault(fault);
        auto r = prepare("tirn-m.gguf", "tirn-m-head.safetensors");
        ASSERT_FALSE(r);
        // Error 5 is the system's input/output error. Its number has to reach the message.
        EXPECT_NE(r.error().find("os error 5"), std::string::npos) << r.error();
        expect_untouched();
    }
    local_ai::decision::test_inject_split_fault(local_ai::decision::SplitFault::none);
}

TEST_F(SplitInFolder, AFailedModelRenameKeepsTheDownloadAndTheNewHead) {
    // The head is put in place before the model, so this failure leaves the new head beside the
    // old model. The download has to stay, because it is the way to run the split again and get a
    // matching pair.
    local_ai::decision::test_inject_split_fault(local_ai::decision::SplitFault::model_rename);
    auto r = prepare("tirn-m.gguf", "tirn-m-head.safetensors");
    ASSERT_FALSE(r);
    EXPECT_EQ(read_file(models_ / "tirn-dl.gguf"), source_bytes_);
    EXPECT_EQ(read_file(models_ / "tirn-m.gguf"), "old model");
    EXPECT_TRUE(local_ai::decision::read_pointer_head(models_ / "tirn-m-head.safetensors"));
    EXPECT_FALSE(fs::exists(models_ / "tirn-m.gguf.part"));
}

TEST_F(SplitInFolder, AFailedSplitKeepsTheDownload) {
    // The magic is right and the rest is not, so the failure comes from reading the header and not
    // from opening the file.
    testing::write_file(models_ / "tirn-dl.gguf", "GGUF not really");
    auto r = prepare("tirn-m.gguf", "tirn-m-head.safetensors");
    ASSERT_FALSE(r);
    EXPECT_EQ(read_file(models_ / "tirn-dl.gguf"), "GGUF not really");
    EXPECT_EQ(read_file(models_ / "tirn-m.gguf"), "old model");
    EXPECT_FALSE(fs::exists(models_ / "tirn-m-head.safetensors.part"));
}


// The outputs are written either as unnamed files or under hidden names of
// the split's own; both ways are tried.
class SplitTemporaries : public SplitInFolder, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override {
        // The base comes first to create the files. Its TearDown also resets the choice made here.
        SplitInFolder::SetUp();
        local_ai::decision::test_use_named_temporaries(GetParam());
    }
};

// Runs each test twice, once with each kind of temporary file, and names the runs after the kind.
INSTANTIATE_TEST_SUITE_P(Kinds, SplitTemporaries, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "named" : "unnamed"; });

// A paused download keeps its partial file and validator beside its target;
// a split to the same name, failed or done, leaves them as they are.
TEST_P(SplitTemporaries, APausedDownloadsPartialSurvivesASplitToTheSameName) {
    testing::write_file(models_ / "tirn-m.gguf.part", "the first 12 bytes");
    testing::write_file(models_ / "tirn-m-head.safetensors.part", "head so far");
    auto before = folder_files(models_);

    for (auto fault : {local_ai::decision::SplitFault::head_write, local_ai::decision::SplitFault::model_write}) {
        local_ai::decision::test_inject_split_fault(fault);
        ASSERT_FALSE(prepare("tirn-m.gguf", "tirn-m-head.safetensors"));
        EXPECT_EQ(folder_files(models_), before);  // nothing left behind, nothing removed
    }
    local_ai::decision::test_inject_split_fault(local_ai::decision::SplitFault::model_rename);
    // The one fault in this test that changes a target: the head is already in place when the
    // model's rename fails.
    ASSERT_FALSE(prepare("tirn-m.gguf", "tirn-m-head.safetensors"));
    auto after = folder_files(models_);
    EXPECT_TRUE(local_ai::decision::parse_pointer_head(after["tirn-m-head.safetensors"]));  // the head was placed
    // The old head is put back into the copy of the listing, so one comparison covers all the
    // other files, among them the partial ones and any leftover.
    after["tirn-m-head.safetensors"] = before["tirn-m-head.safetensors"];
    EXPECT_EQ(after, before);

    auto r = prepare("tirn-m.gguf", "tirn-m-head.safetensors");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(read_file(models_ / "tirn-m.gguf.part"), "the first 12 bytes");
    EXPECT_EQ(read_file(models_ / "tirn-m-head.safetensors.part"), "head so far");
    EXPECT_EQ(read_file(models_ / "tirn-m.gguf").substr(0, 4), "GGUF");
    EXPECT_EQ(folder_files(models_).size(), 4u);  // the two outputs and the two partial files
}

// Links at the names a split might write to lead outside the models folder;
// the file there is never written, and the links stay as they were.
TEST_P(SplitTemporaries, ALinkAtATemporaryNameIsNeverFollowed) {
    testing::TempFolder outside;
    testing::write_file(outside.path() / "precious.txt", "not to be touched");
    // Links are laid both at the names this split uses and at those of another pair, so they would
    // catch a write to a plain .part name.
    for (const char* name : {"tirn-m.gguf.part", "tirn-m-head.safetensors.part", "tirn-n.gguf.part",
                             "tirn-n-head.safetensors.part"})
        fs::create_symlink(outside.path() / "precious.txt", models_ / name);
    const auto links = folder_files(models_);

    auto r = prepare("tirn-n.gguf", "tirn-n-head.safetensors");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(read_file(outside.path() / "precious.txt"), "not to be touched");
    auto after = folder_files(models_);
    EXPECT_TRUE(local_ai::decision::parse_pointer_head(after["tirn-n-head.safetensors"]));
    EXPECT_EQ(after["tirn-n.gguf"].substr(0, 4), "GGUF");
    // With the two new outputs taken out of the listing, what remains must equal the links and
    // files from before, except for the download.
    after.erase("tirn-n-head.safetensors");
    after.erase("tirn-n.gguf");
    auto expected = links;
    expected.erase("tirn-dl.gguf");  // the download is gone after the split
    EXPECT_EQ(after, expected);
}

// A target that appears, or is replaced, while the split writes stays as
// it is; the download stays for another try.
TEST_P(SplitTemporaries, ATargetThatAppearedMeanwhileIsNotReplaced) {
    struct Row {
        const char* what;
        std::string model;
        // What happens to the folder between the writing of the outputs and their placing, run
        // from the split's own hook.
        std::function<void(const fs::path&)> meanwhile;
        std::string error;
    };
    const Row rows[] = {
        {"a new model file", "tirn-new.gguf",
         [](const fs::path& m) { testing::write_file(m / "tirn-new.gguf", "someone else's"); },
         "tirn-new.gguf appeared while the split ran, so it was left as it is; the download stays"},
        {"the old model file replaced", "tirn-m.gguf",
         [](const fs::path& m) {
             testing::write_file(m / "other", "someone else's");
             // The rename puts a different file under the old name. The target existed before and
             // exists now, so checking for existence would not notice the change.
             fs::rename(m / "other", m / "tirn-m.gguf");
         },
         "tirn-m.gguf was replaced while the split ran, so it was left as it is; the download stays"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        local_ai::decision::test_on_split_written([&] { row.meanwhile(models_); });
        auto r = prepare(row.model, "tirn-m-head.safetensors");
        // Cleared before the checks, as the hook refers to this row and must not run in a later
        // split.
        local_ai::decision::test_on_split_written({});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), row.error);
        EXPECT_EQ(read_file(models_ / row.model), "someone else's");
        EXPECT_EQ(read_file(models_ / "tirn-dl.gguf"), source_bytes_);
        // The head goes first and its target was not disturbed, so it is already the new one when
        // the model is refused.
        EXPECT_TRUE(local_ai::decision::read_pointer_head(models_ / "tirn-m-head.safetensors"));  // placed before
        // The download, the two old names and the new one: no temporary left behind.
        EXPECT_EQ(folder_files(models_).size(), row.model == "tirn-new.gguf" ? 4u : 3u);
        // Puts the folder back for the next row. Removing tirn-new.gguf does nothing when the row
        // did not create it.
        testing::write_file(models_ / "tirn-m-head.safetensors", "old head");
        fs::remove(models_ / "tirn-new.gguf");
    }
}

// A download, an import or another split of any of the three names keeps
// the split out until it ends.
TEST_F(SplitInFolder, ANameInUseRefusesTheSplit) {
    for (const char* name : {"tirn-dl.gguf", "tirn-m.gguf", "tirn-m-head.safetensors"}) {
        SCOPED_TRACE(name);
        // Holds the name as a running download would. The lease ends with the loop's body, so the
        // next round finds just its own name taken.
        auto lease = state_->downloads.try_begin(models::path_key(models_ / name));
        ASSERT_TRUE(lease && *lease);
        auto r = prepare("tirn-m.gguf", "tirn-m-head.safetensors");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), std::string(name) + " is being downloaded, imported or split; try again when that has finished");
        // The refusal has to come before anything is written, whichever of the three names is the
        // one in use.
        expect_untouched();
    }
    ASSERT_TRUE(prepare("tirn-m.gguf", "tirn-m-head.safetensors"));
    // The split takes entries for its names as well, and they must be gone when it ends. Otherwise
    // a later download of the same name would be refused.
    EXPECT_TRUE(state_->downloads.entries().lock_anyway()->empty());
}

}  // namespace
}  // namespace quill
