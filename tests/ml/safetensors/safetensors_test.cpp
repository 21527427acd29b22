// The safetensors reader: header checks (each with the fixture that trips
// it), views and F32 conversion against ggml's own scalar conversions, the
// copy into ggml tensors of several types, and a mutation loop.
#include <ggml-backend.h>
#include <ggml-cpu.h>
#include <ggml.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include "ml/safetensors.hpp"
#include "mutation.hpp"

namespace quill::ml {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A file of `header` (JSON text, padded with blanks to a multiple of 8 as
// writers do) and `data`.
Bytes file_of(std::string header, const Bytes& data, std::optional<std::uint64_t> claimed_length = {}) {
    while ((header.size() + 8) % 8 != 0) header += ' ';
    // A claimed length replaces the true one only in the prefix; the header bytes stay as they
    // are. That is how a test can announce 9 bytes, or nearly 2^64, over a header that really
    // holds 8.
    const std::uint64_t len = claimed_length.value_or(header.size());
    Bytes out(8);
    // The length prefix is little-endian whatever the host: byte i takes bits 8i to 8i+7, so a
    // header of 64 bytes starts the file with 0x40 and seven zeros.
    for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(len >> (8 * i));
    out.insert(out.end(), header.begin(), header.end());
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

// Copies the object representation, so multi-byte values land in the host's byte order. The
// fixtures therefore match the little-endian format on a little-endian host.
template <class T>
Bytes bytes_of(const std::vector<T>& v) {
    Bytes b(v.size() * sizeof(T));
    std::memcpy(b.data(), v.data(), b.size());
    return b;
}

// The first argument is taken by value and extended, so the caller's vector is unchanged and calls
// can be nested to lay tensors end to end.
Bytes cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Messages are compared whole, which also pins the order of the checks: when a header breaks two
// rules, the expected text tells which one must be reported.
TEST(Safetensors, HeaderChecks) {
    const Bytes sixteen(16, 0);
    struct Case {
        const char* what;
        Bytes file;
        std::string message;
    };
    // The overflow cases are chosen so that wrapped arithmetic would look valid. 2^32 * 2^32 * 2
    // is 2^65 elements and 2^62 F64 values are 2^65 bytes; both wrap to 0 in 64 bits and would
    // agree with data_offsets [0, 0]. In the overlap behind an empty tensor, "e" ends at 4 and
    // lies between "a" and "b" by start offset, so comparing only neighbours would miss that "a"
    // reaches 12 while "b" starts at 8.
    const Case cases[] = {
        {"offset out of range", file_of(R"({"a":{"dtype":"F32","shape":[4],"data_offsets":[8,24]}})", sixteen),
         "tensor \"a\": data_offsets [8, 24] run past the data area of 16 bytes"},
        {"overlap",
         file_of(R"({"a":{"dtype":"F32","shape":[2],"data_offsets":[0,8]},"b":{"dtype":"F32","shape":[2],"data_offsets":[4,12]}})",
                 sixteen),
         "tensors \"a\" and \"b\" overlap"},
        {"overlap behind an empty tensor",
         file_of(R"({"a":{"dtype":"F32","shape":[3],"data_offsets":[0,12]},"e":{"dtype":"F32","shape":[0],"data_offsets":[4,4]},"b":{"dtype":"F32","shape":[1],"data_offsets":[8,12]}})",
                 sixteen),
         "tensors \"a\" and \"b\" overlap"},
        {"wrong size", file_of(R"({"a":{"dtype":"F16","shape":[2,3],"data_offsets":[0,16]}})", sixteen),
         "tensor \"a\": holds 16 bytes, but F16 of that shape needs 12"},
        {"unknown dtype", file_of(R"({"a":{"dtype":"F7","shape":[1],"data_offsets":[0,1]}})", sixteen),
         "tensor \"a\": unknown dtype \"F7\""},
        {"header 100 MiB + 1", file_of("{}", sixteen, 100ull * 1024 * 1024 + 1),
         "header of 104857601 bytes is larger than the limit of 104857600"},
        {"header past the end", file_of("{}", {}, 9),
         "header of 9 bytes runs past the end of the file (16 bytes)"},
        {"header length near 2^64", file_of("{}", {}, ~0ull),
         "header of 18446744073709551615 bytes is larger than the limit of 104857600"},
        {"short file", Bytes{1, 2, 3}, "file of 3 bytes is too short for a safetensors header"},
        {"begin after end", file_of(R"({"a":{"dtype":"U8","shape":[0],"data_offsets":[4,2]}})", sixteen),
         "tensor \"a\": data_offsets end before they begin"},
        {"negative dimension", file_of(R"({"a":{"dtype":"U8","shape":[-1],"data_offsets":[0,1]}})", sixteen),
         "tensor \"a\": a shape dimension is not a non-negative integer"},
        {"element count overflow",
         file_of(R"({"a":{"dtype":"U8","shape":[4294967296,4294967296,2],"data_offsets":[0,0]}})", sixteen),
         "tensor \"a\": its element count overflows"},
        {"byte size overflow",
         file_of(R"({"a":{"dtype":"F64","shape":[4611686018427387904],"data_offsets":[0,0]}})", sixteen),
         "tensor \"a\": its byte size overflows"},
        {"offsets not integers", file_of(R"({"a":{"dtype":"U8","shape":[1],"data_offsets":[0,1.5]}})", sixteen),
         "tensor \"a\": data_offsets is not a pair of integers"},
        {"three offsets", file_of(R"({"a":{"dtype":"U8","shape":[1],"data_offsets":[0,1,2]}})", sixteen),
         "tensor \"a\": data_offsets is not a pair of integers"},
        {"metadata value", file_of(R"({"__metadata__":{"format":1}})", sixteen),
         "__metadata__ value \"format\" is not a string"},
        {"not an object", file_of("[]", sixteen), "header is not a JSON object"},
    };
    // The two oversized headers also run past the end of their small files, yet the limit must be
    // the reported reason. With a length of 2^64 - 1, adding the 8 prefix bytes first would wrap
    // to 7 and seem to fit.
    for (const auto& c : cases) {
        auto f = SafetensorsFile::from_bytes(c.file);
        ASSERT_FALSE(f) << c.what;
        EXPECT_EQ(f.error(), c.message) << c.what;
    }
    // Both entries have the right size and their ranges only touch at 1, so the repeated name is
    // the sole ground for refusal. Keeping the last entry silently would make this file load.
    auto dup = SafetensorsFile::from_bytes(file_of(
        R"({"a":{"dtype":"U8","shape":[1],"data_offsets":[0,1]},"a":{"dtype":"U8","shape":[1],"data_offsets":[1,2]}})",
        sixteen));
    ASSERT_FALSE(dup);
    // Only the prefix is fixed here; the rest of the message may change without breaking the test.
    EXPECT_TRUE(dup.error().starts_with("header: ")) << dup.error();
    // A number beyond double's range is the header's error, not an exception.
    for (const char* shape : {"[1e400]", "[-1e400]", "[2,1e400]"}) {
        // The overflowing number is tried alone, negative, and after a valid dimension, since a
        // failure part way through an array must come back as an error too.
        auto huge = SafetensorsFile::from_bytes(
            file_of(std::string(R"({"a":{"dtype":"U8","shape":)") + shape + R"(,"data_offsets":[0,1]}})", sixteen));
        ASSERT_FALSE(huge) << shape;
        EXPECT_TRUE(huge.error().starts_with("header: ")) << huge.error();
        EXPECT_NE(huge.error().find("number overflow"), std::string::npos) << huge.error();
    }
}

TEST(Safetensors, ViewsAndF32Conversion) {
    const std::vector<float> f32 = {1.5f, -2.25f, 0.0f, 65504.0f};
    std::vector<ggml_fp16_t> f16;
    std::vector<ggml_bf16_t> bf16;
    // 1e-5 lies below the smallest normal F16 (about 6.1e-5) and is rounded to a subnormal.
    // Expected values are therefore taken from the stored halves and not from this list.
    const std::vector<float> halves = {0.5f, -3.0f, 1e-5f, 1024.0f, -0.0f, 7.125f};
    for (float v : halves) {
        f16.push_back(ggml_fp32_to_fp16(v));
        bf16.push_back(ggml_fp32_to_bf16(v));
    }
    const std::vector<std::int32_t> i32 = {-7, 0, 123456};
    // Worked out for 0x7e: exponent bits 1111 give 2^(15-7) = 256 and mantissa 110 gives 1.75,
    // hence 448. 0x01 has a zero exponent field, so it is 1/8 * 2^-6 = 2^-9. Exponent 15 is an
    // ordinary range here; only the all-ones mantissa is NaN.
    const Bytes f8 = {0x00, 0x38, 0xb8, 0x7e, 0x01, 0x7f};  // e4m3: 0, 1, -1, 448, 2^-9, NaN
    // The order of this concatenation must match the offsets in the header: 16 bytes of F32, then
    // 12 each of F16, BF16 and I32, then 6 of F8, which ends at 58.
    const Bytes data = cat(cat(cat(bytes_of(f32), bytes_of(f16)), cat(bytes_of(bf16), bytes_of(i32))), f8);
    const auto file = file_of(
        R"({"__metadata__":{"format":"pt"},)"
        R"("w":{"dtype":"F32","shape":[2,2],"data_offsets":[0,16]},)"
        R"("h":{"dtype":"F16","shape":[6],"data_offsets":[16,28]},)"
        R"("b":{"dtype":"BF16","shape":[3,2],"data_offsets":[28,40]},)"
        R"("i":{"dtype":"I32","shape":[3],"data_offsets":[40,52]},)"
        R"("q":{"dtype":"F8_E4M3","shape":[6],"data_offsets":[52,58]}})",
        data);
    auto st = SafetensorsFile::from_bytes(file);
    ASSERT_TRUE(st) << st.error();
    EXPECT_EQ(st->metadata().at("format"), "pt");
    // The header has six keys; __metadata__ goes to metadata() and is not counted as a tensor.
    ASSERT_EQ(st->tensors().size(), 5u);
    // "w" is first both in the header and by offset. Sorting by name would put "b" here.
    EXPECT_EQ(st->tensors()[0].name, "w");
    const TensorInfo* w = st->find("w");
    ASSERT_TRUE(w);
    EXPECT_EQ(w->shape, (std::vector<std::uint64_t>{2, 2}));
    EXPECT_EQ(tensor_to_f32(*st, *w).value(), f32);

    auto h = tensor_to_f32(*st, *st->find("h")).value();
    auto b = tensor_to_f32(*st, *st->find("b")).value();
    // Exact equality is intended: widening a half to a float loses nothing, so the results can be
    // held against the scalar conversion without a tolerance.
    for (std::size_t k = 0; k < halves.size(); ++k) {
        EXPECT_EQ(h[k], ggml_fp16_to_fp32(f16[k]));
        EXPECT_EQ(b[k], ggml_bf16_to_fp32(bf16[k]));
    }
    EXPECT_EQ(tensor_to_f32(*st, *st->find("i")).value(), (std::vector<float>{-7, 0, 123456}));
    auto q = tensor_to_f32(*st, *st->find("q")).value();
    EXPECT_EQ(q[0], 0.0f);
    EXPECT_EQ(q[1], 1.0f);
    EXPECT_EQ(q[2], -1.0f);
    EXPECT_EQ(q[3], 448.0f);
    EXPECT_EQ(q[4], std::ldexp(1.0f, -9));
    // NaN compares unequal to itself, so EXPECT_EQ could not check this element.
    EXPECT_TRUE(std::isnan(q[5]));
    EXPECT_FALSE(st->find("missing"));
}

TEST(Safetensors, UnalignedF16IsConvertedAlike) {
    // A header length that is not a multiple of 2 puts the data at an odd address.
    std::vector<ggml_fp16_t> f16;
    for (int i = 0; i < 5000; ++i) f16.push_back(ggml_fp32_to_fp16(static_cast<float>(i) * 0.25f - 300.0f));
    std::string header = R"({"h":{"dtype":"F16","shape":[5000],"data_offsets":[0,10000]}})";
    // An odd header length plus the 8-byte prefix gives an odd data offset. The file is put
    // together by hand because file_of would pad the header back to a multiple of 8.
    if (header.size() % 2 == 0) header += ' ';
    Bytes file(8);
    // One byte is enough for the length, as this header is shorter than 256 characters; the other
    // seven stay zero.
    file[0] = static_cast<std::uint8_t>(header.size());
    file.insert(file.end(), header.begin(), header.end());
    const Bytes data = bytes_of(f16);
    file.insert(file.end(), data.begin(), data.end());
    auto st = SafetensorsFile::from_bytes(file);
    ASSERT_TRUE(st) << st.error();
    auto v = tensor_to_f32(*st, st->tensors()[0]).value();
    for (int i = 0; i < 5000; ++i) ASSERT_EQ(v[i], ggml_fp16_to_fp32(f16[i])) << i;
}

// Owns one ggml context for a scope. With a null buffer and no_alloc false, ggml allocates the
// pool itself and gives new tensors their data inside it, so tests may read tensor->data directly,
// but not after this object is gone. The pool does not grow: the size must cover the data and the
// bookkeeping of each tensor made in it.
struct GgmlContext {
    ggml_context* ctx;
    explicit GgmlContext(std::size_t bytes) : ctx(ggml_init({bytes, nullptr, false})) {}
    ~GgmlContext() { ggml_free(ctx); }
};

TEST(Safetensors, CopyIntoGgmlTensorsOfTheCallersType) {
    std::vector<ggml_fp16_t> f16;
    std::vector<float> expected;
    for (int i = 0; i < 2 * 64; ++i) {
        const float v = std::sin(static_cast<float>(i)) * 3.0f;
        f16.push_back(ggml_fp32_to_fp16(v));
        // The expectation comes from the rounded half, not from v; the file only holds the half,
        // and comparing with v would fail on the rounding.
        expected.push_back(ggml_fp16_to_fp32(f16.back()));
    }
    const auto file = file_of(R"({"t":{"dtype":"F16","shape":[2,64],"data_offsets":[0,256]}})", bytes_of(f16));
    auto st = SafetensorsFile::from_bytes(file);
    ASSERT_TRUE(st) << st.error();
    const TensorInfo& t = st->tensors()[0];
    GgmlContext g(1 << 20);

    // ggml lists the fastest-varying dimension first, the reverse of safetensors. A stored shape
    // of [2, 64] is thus created as (64, 2), with the elements in the same order in memory.
    ggml_tensor* as_f32 = ggml_new_tensor_2d(g.ctx, GGML_TYPE_F32, 64, 2);
    ASSERT_TRUE(copy_to_ggml(*st, t, as_f32));
    EXPECT_EQ(std::memcmp(as_f32->data, expected.data(), expected.size() * 4), 0);

    ggml_tensor* as_f16 = ggml_new_tensor_2d(g.ctx, GGML_TYPE_F16, 64, 2);
    ASSERT_TRUE(copy_to_ggml(*st, t, as_f16));
    EXPECT_EQ(std::memcmp(as_f16->data, f16.data(), f16.size() * 2), 0);

    // Q8_0 through ggml's own quantizer, read back with its own dequantizer.
    ggml_tensor* as_q8 = ggml_new_tensor_2d(g.ctx, GGML_TYPE_Q8_0, 64, 2);
    ASSERT_TRUE(copy_to_ggml(*st, t, as_q8));
    std::vector<std::uint8_t> q(ggml_nbytes(as_q8));
    // Quantizes from element 0, 2 rows of 64 values and no importance matrix. The quantized bytes
    // are compared directly, so blocks must be cut at the same places and scaled alike.
    ggml_quantize_chunk(GGML_TYPE_Q8_0, expected.data(), q.data(), 0, 2, 64, nullptr);
    EXPECT_EQ(std::memcmp(as_q8->data, q.data(), q.size()), 0);

    // It has the same 128 elements with the axes swapped, so a check of the element count alone
    // would let it through. The message shows ggml's four dimensions turned round to the stored
    // order: (2, 64, 1, 1) prints as [1, 1, 64, 2].
    ggml_tensor* wrong_shape = ggml_new_tensor_2d(g.ctx, GGML_TYPE_F32, 2, 64);
    auto bad = copy_to_ggml(*st, t, wrong_shape);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "copy tensor \"t\": stored shape [2, 64] does not match the destination's [1, 1, 64, 2]");
    // The shape is right this time, which leaves the type as the only reason to refuse.
    ggml_tensor* as_i32 = ggml_new_tensor_2d(g.ctx, GGML_TYPE_I32, 64, 2);
    EXPECT_EQ(copy_to_ggml(*st, t, as_i32).error(), "copy tensor \"t\": F16 cannot be stored as i32");
}

TEST(Safetensors, OpensAMappedFile) {
    // The process id in the name keeps test processes running side by side out of each other's
    // folder.
    const auto dir = std::filesystem::temp_directory_path() / ("quill-st-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto path = dir / "model.safetensors";
    const std::vector<float> v = {1, 2, 3};
    const auto bytes = file_of(R"({"x":{"dtype":"F32","shape":[3],"data_offsets":[0,12]}})", bytes_of(v));
    // The stream is a temporary, destroyed at the end of this statement, so the bytes are flushed
    // and the file closed before it is opened for reading.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    auto st = SafetensorsFile::open(path);
    ASSERT_TRUE(st) << st.error();
    EXPECT_EQ(tensor_to_f32(*st, *st->find("x")).value(), v);
    auto missing = SafetensorsFile::open(dir / "none.safetensors");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "No such file or directory");
    std::filesystem::remove_all(dir);
}

// A file on disk, removed with its folder at the end of the test.
struct DiskFile {
    // The name depends on the process only, so two DiskFile objects alive at once would share one
    // file and the first to end would delete it for both. dir must stay declared before path,
    // whose initializer uses it.
    std::filesystem::path dir = std::filesystem::temp_directory_path() / ("quill-st-read-" + std::to_string(::getpid()));
    std::filesystem::path path = dir / "model.safetensors";
    explicit DiskFile(const Bytes& bytes) {
        std::filesystem::create_directories(dir);
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    }
    // Runs on the early return of a failed ASSERT too, so a failing test leaves no folder behind.
    ~DiskFile() { std::filesystem::remove_all(dir); }
};

// Every F16 bit pattern (NaNs, infinities, subnormals, both zeros), over and
// over: more than the read buffer holds and enough values (past 8 MiB of
// floats) for the streaming stores.
std::vector<std::uint16_t> all_halves(std::size_t n) {
    std::vector<std::uint16_t> v(n);
    // The multiplier is odd, so modulo 65536 it permutes the indices: any 65536 consecutive
    // elements hold each pattern once, in scattered order. For example, i = 1 gives 40503 and i =
    // 2 gives 81006 - 65536 = 15470.
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint16_t>(i * 40503u);
    return v;
}

TEST(Safetensors, ReadF32GivesTheSameBitsAsTheConversionOfTheMappedBytes) {
    // 3145741 values, about 12 MiB once widened. The extra 13 leave a remainder after any
    // power-of-two vector width above one, so the tail code is exercised as well.
    constexpr std::size_t n = (3u << 20) + 13;
    const auto h = all_halves(n);
    std::vector<float> f(1000);
    for (std::size_t i = 0; i < f.size(); ++i) f[i] = static_cast<float>(i) * -0.75f;
    // "f" begins where "h" ends, at 2n = 6291482, which is two bytes past a multiple of 4. Its
    // floats are therefore read from a misaligned place.
    const std::string header = R"({"h":{"dtype":"F16","shape":[)" + std::to_string(n) + R"(],"data_offsets":[0,)" +
                               std::to_string(2 * n) + R"(]},"f":{"dtype":"F32","shape":[1000],"data_offsets":[)" +
                               std::to_string(2 * n) + "," + std::to_string(2 * n + 4000) + "]}}";
    const DiskFile disk(file_of(header, cat(bytes_of(h), bytes_of(f))));
    auto st = SafetensorsFile::open(disk.path);
    ASSERT_TRUE(st) << st.error();
    const TensorInfo& t = *st->find("h");
    // ggml's own row conversion is the reference; the widening's kernels
    // must give the same bits for every pattern.
    ggml_cpu_init();
    std::vector<float> expected(n);
    ggml_cpu_fp16_to_fp32(reinterpret_cast<const ggml_fp16_t*>(h.data()), expected.data(),
                          static_cast<std::int64_t>(n));
    std::vector<float> converted(n + 16);
    for (const std::size_t shift : {0, 1, 5}) {  // the output's alignment
        ASSERT_TRUE(convert_to_f32(t.dtype, st->bytes(t), std::span(converted.data() + shift, n)));
        // Bytes are compared because the data contains NaNs, which never compare equal, and both
        // zeros, which always do.
        EXPECT_EQ(std::memcmp(converted.data() + shift, expected.data(), n * sizeof(float)), 0) << shift;
    }

    // Whole (streaming stores), and ranges under the streaming size, read in
    // place in several reads with a partial last one, that start and end
    // inside a read, at odd elements and at every alignment of the output
    // (where the stores' alignment begins), and at the end.
    struct Range {
        // first and count are in elements of the tensor; shift is how many floats into the output
        // vector the result is written.
        std::size_t first, count, shift;
    };
    // Several ranges end exactly at n, where reading too far would leave the tensor. {7, 2097157}
    // is 20 bytes more than 8 MiB of floats, and {5, 0} must succeed without writing anything.
    std::vector<Range> ranges = {{0, n, 0},         {1, n - 1, 3},    {7, (2u << 20) + 5, 0},
                                 {131071, 131075, 0}, {3, 300007, 0}, {n - 3, 3, 0},
                                 {5, 0, 0},         {n - 40, 40, 9}};
    // Sixteen floats are 64 bytes, so shifts 1 to 15 together with the 0 above cover each float
    // position within a 64-byte block.
    for (std::size_t shift = 1; shift < 16; ++shift) ranges.push_back({shift * 3, 131072 + shift, shift});
    for (const Range r : ranges) {
        // The vector is filled with a marker and has one element to spare, so a store that starts
        // too early or runs too far changes a 123 and is caught below.
        std::vector<float> got(r.count + r.shift + 1, 123.0f);
        ASSERT_TRUE(st->read_f32(t, r.first, std::span(got.data() + r.shift, r.count))) << r.first;
        EXPECT_EQ(std::memcmp(got.data() + r.shift, expected.data() + r.first, r.count * sizeof(float)), 0)
            << r.first << " at " << r.shift;
        for (std::size_t i = 0; i < r.shift; ++i) EXPECT_EQ(got[i], 123.0f) << "before the range, at " << r.first;
        EXPECT_EQ(got.back(), 123.0f) << "past the range, at " << r.first;
    }
    // The same from bytes in memory.
    auto in_memory = SafetensorsFile::from_bytes(std::span(st->bytes(t).data() - t.offset, t.offset + t.size + 4000));
    // The span steps back by t.offset from the tensor's bytes to reach the length prefix, which
    // works because offset counts from the start of the file. The 4000 added at its end are the
    // bytes of "f", without which that tensor would run past the data.
    ASSERT_TRUE(in_memory) << in_memory.error();
    std::vector<float> got(n);
    ASSERT_TRUE(in_memory->read_f32(*in_memory->find("h"), 0, got));
    EXPECT_EQ(std::memcmp(got.data(), expected.data(), n * sizeof(float)), 0);
    EXPECT_EQ(tensor_to_f32(*st, *st->find("f")).value(), f);

    std::vector<float> out(2);
    // Starts on the last value and asks for two, so only the second is out of range.
    auto past = st->read_f32(t, n - 1, out);
    ASSERT_FALSE(past);
    EXPECT_EQ(past.error(), "tensor \"h\" has " + std::to_string(n) + " values, fewer than " + std::to_string(n - 1) +
                                " + 2");
    // An empty range may lie within the tensor, but starting beyond its end is refused even when
    // nothing is to be read.
    EXPECT_FALSE(st->read_f32(t, n + 1, std::span(out.data(), 0)));

    // The stored bytes as they are, from the file and from memory.
    for (const SafetensorsFile* file : {&*st, &*in_memory}) {
        const TensorInfo& ti = *file->find("h");
        // Range is reused with first and count in bytes, hence the limit of 2n; shift plays no
        // part. Odd starts are allowed because no value is interpreted.
        for (const Range r : {Range{0, 2 * n, 0}, Range{3, 300001, 0}, Range{2 * n - 1, 1, 0}, Range{9, 0, 0}}) {
            Bytes raw(r.count);
            ASSERT_TRUE(file->read_bytes(ti, r.first, raw)) << r.first;
            EXPECT_TRUE(std::equal(raw.begin(), raw.end(), file->bytes(ti).begin() + r.first)) << r.first;
        }
        Bytes two(2);
        auto beyond = file->read_bytes(ti, 2 * n - 1, two);
        ASSERT_FALSE(beyond);
        EXPECT_EQ(beyond.error(), "tensor \"h\" has " + std::to_string(2 * n) + " bytes, fewer than " +
                                      std::to_string(2 * n - 1) + " + 2");
    }
}

// Tensors of many staging steps (rows that do not fill the last one, and
// rows longer than a step), from a mapped file and from memory: F32 is
// widened straight into the destination, BF16 and Q8_0 go through the
// staging; each must match the conversion of the whole tensor at once.
TEST(Safetensors, CopyIntoGgmlTensorsInStepsMatchesTheWholeConversion) {
    struct Case {
        ggml_type type;
        // per_row becomes ggml's first dimension. For Q8_0 it must be a multiple of its block of
        // 32 values, as 1024 and 70016 = 32 * 2188 are.
        std::int64_t per_row, rows;
        bool every_half;  // every F16 bit pattern, or values a quantizer takes
    };
    const Case cases[] = {
        {GGML_TYPE_F32, 1000, 200, true},
        {GGML_TYPE_F32, 70001, 3, true},
        {GGML_TYPE_BF16, 1000, 200, true},
        {GGML_TYPE_Q8_0, 1024, 150, false},
        {GGML_TYPE_Q8_0, 70016, 3, false},
    };
    for (const Case& c : cases) {
        const std::size_t n = static_cast<std::size_t>(c.per_row * c.rows);
        std::vector<std::uint16_t> h = all_halves(n);
        // The raw patterns include NaNs and infinities, from which no block scale can be formed,
        // so the quantized cases use finite values between -5 and 5 instead.
        if (!c.every_half)
            for (std::size_t i = 0; i < n; ++i) h[i] = ggml_fp32_to_fp16(std::sin(static_cast<float>(i) * 0.01f) * 5.0f);
        const std::string header = R"({"t":{"dtype":"F16","shape":[)" + std::to_string(c.rows) + "," +
                                   std::to_string(c.per_row) + R"(],"data_offsets":[0,)" + std::to_string(2 * n) +
                                   "]}}";
        const Bytes bytes = file_of(header, bytes_of(h));
        const DiskFile disk(bytes);
        auto mapped = SafetensorsFile::open(disk.path);
        auto in_memory = SafetensorsFile::from_bytes(bytes);
        ASSERT_TRUE(mapped && in_memory);
        const TensorInfo& t = mapped->tensors()[0];
        std::vector<float> f32(n);
        ASSERT_TRUE(convert_to_f32(t.dtype, in_memory->bytes(in_memory->tensors()[0]), f32));
        // The size is taken from ggml_row_size because a quantized row has no whole number of
        // bytes per value.
        std::vector<std::uint8_t> expected(ggml_row_size(c.type, c.per_row) * static_cast<std::size_t>(c.rows));
        if (c.type == GGML_TYPE_F32)
            std::memcpy(expected.data(), f32.data(), expected.size());
        else
            ggml_quantize_chunk(c.type, f32.data(), expected.data(), 0, c.rows, c.per_row, nullptr);

        for (const SafetensorsFile* file : {&*mapped, &*in_memory}) {
            // The pool holds the one destination tensor, and 4096 bytes are left for its header
            // and alignment.
            GgmlContext g(expected.size() + 4096);
            ggml_tensor* dst = ggml_new_tensor_2d(g.ctx, c.type, c.per_row, c.rows);
            ASSERT_TRUE(copy_to_ggml(*file, file->tensors()[0], dst)) << ggml_type_name(c.type);
            EXPECT_EQ(std::memcmp(dst->data, expected.data(), expected.size()), 0)
                << ggml_type_name(c.type) << " rows of " << c.per_row << (file == &*mapped ? ", mapped" : "");
        }
    }
}

// Through the stores that go around the cache (a tensor past 8 MiB of
// floats, widened straight into the destination) and through the cache, in
// place; F32 read straight into the destination, and either dtype copied
// as it is stored.
TEST(Safetensors, ACopyFromAFileCutShortFailsWithTheTensorsName) {
    struct Case {
        const char* dtype;
        std::int64_t per_row;
    };
    // The middle case has 3000000 values, 12000000 bytes as floats, which passes 8 MiB; the other
    // two need 280000 bytes as floats and stay well under it.
    for (const Case c : {Case{"F16", 35000}, Case{"F16", 1500000}, Case{"F32", 35000}}) {
        const std::size_t size = std::string_view(c.dtype) == "F16" ? 2 : 4;
        const Bytes data(2 * size * static_cast<std::size_t>(c.per_row), 0x3c);
        const DiskFile disk(file_of(R"({"x":{"dtype":")" + std::string(c.dtype) + R"(","shape":[2,)" +
                                        std::to_string(c.per_row) + R"(],"data_offsets":[0,)" +
                                        std::to_string(data.size()) + "]}}",
                                    data));
        auto st = SafetensorsFile::open(disk.path);
        ASSERT_TRUE(st) << st.error();
        // The cut comes after opening, so the header has been checked against the full size and
        // the loss can only show while the data is read. Touching a mapped page beyond the file's
        // new end would raise a signal instead of returning an error.
        std::filesystem::resize_file(disk.path, 8192);
        for (const ggml_type type : {GGML_TYPE_F32, GGML_TYPE_BF16, GGML_TYPE_F16}) {
            // Two rows of 4-byte values, the largest destination type used here, need per_row * 8
            // bytes; the added 1 MiB covers the rest.
            GgmlContext g(static_cast<std::size_t>(c.per_row) * 8 + (1 << 20));
            auto copied = copy_to_ggml(*st, st->tensors()[0], ggml_new_tensor_2d(g.ctx, type, c.per_row, 2));
            ASSERT_FALSE(copied);
            EXPECT_EQ(copied.error(), "copy tensor \"x\": the file is shorter than when it was opened")
                << c.dtype << " rows of " << c.per_row << " into " << ggml_type_name(type);
        }
    }
}

TEST(Safetensors, AFileCutShortAfterOpeningFailsToReadInsteadOfCrashing) {
    const std::vector<float> v(70000, 2.5f);
    const DiskFile disk(file_of(R"({"x":{"dtype":"F32","shape":[70000],"data_offsets":[0,280000]}})", bytes_of(v)));
    auto st = SafetensorsFile::open(disk.path);
    ASSERT_TRUE(st) << st.error();
    std::filesystem::resize_file(disk.path, 8192);
    auto read = tensor_to_f32(*st, *st->find("x"));
    ASSERT_FALSE(read);
    // tensor_to_f32 gives the bare reason; the prefix with the tensor's name seen in the copy test
    // is added by copy_to_ggml.
    EXPECT_EQ(read.error(), "the file is shorter than when it was opened");
}

TEST(Safetensors, MutationsAreRefusedOrReadNeverCrash) {
    std::vector<float> w(24);
    for (std::size_t i = 0; i < w.size(); ++i) w[i] = static_cast<float>(i);
    std::vector<ggml_fp16_t> h(10, ggml_fp32_to_fp16(0.5f));
    const auto fixture = file_of(
        R"({"__metadata__":{"k":"v"},"w":{"dtype":"F32","shape":[4,6],"data_offsets":[0,96]},)"
        R"("h":{"dtype":"F16","shape":[10],"data_offsets":[96,116]}})",
        cat(bytes_of(w), bytes_of(h)));
    // The record is cleared after the fixture is built, so the bound at the end concerns the
    // mutation run.
    test::reset_largest_allocation();
    // The callback returns false for a refused file, which must come with a message, and true for
    // one that was accepted and read through.
    auto stats = test::run_mutations(fixture, [](const Bytes& v) {
        auto st = SafetensorsFile::from_bytes(v);
        if (!st) {
            EXPECT_FALSE(st.error().empty());
            return false;
        }
        for (const auto& t : st->tensors()) {
            auto f = tensor_to_f32(*st, t);
            // Accepting a header is a promise: whatever tensors a mutated file still lists must
            // convert without error, so a bad size or range has to be caught in from_bytes and not
            // here.
            EXPECT_TRUE(f);
        }
        return true;
    });
    // Both counts are needed. Without refusals the mutations would not reach the checks, and
    // without acceptances the conversion above would never run.
    EXPECT_GT(stats.refused, 100u);
    EXPECT_GT(stats.accepted, 0u);
    // The fixture is only a few hundred bytes, so an allocation of 1 MiB would mean that a mutated
    // length or shape was used as a size before being checked against the file.
    EXPECT_LT(test::largest_allocation(), std::size_t{1} << 20);
}

}  // namespace
}  // namespace quill::ml
