// The checkpoint reader: a file torch.save wrote (every dtype, strided and
// offset views, a parameter, an empty tensor), zip64 archives, and a table
// of hostile archives and pickles that must each be refused with a message,
// plus a mutation loop over the real file.
#include <gtest/gtest.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ml/checkpoint.hpp"
#include "mutation.hpp"

namespace quill::ml {
namespace {

using Bytes = std::vector<std::uint8_t>;
const std::filesystem::path k_fixtures = QUILL_CHECKPOINT_FIXTURES;

// A file that cannot be opened gives an empty buffer and no error, so a caller has to check for
// that.
Bytes read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Appends the low `width` bytes of v, lowest first, as zip and binary pickle fields need. For
// example 0x04034b50 with width 4 becomes 50 4b 03 04. Higher bytes are dropped without notice.
void put(Bytes& b, std::uint64_t v, int width) {
    for (int i = 0; i < width; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
// Appends the characters alone; a caller that needs a length field writes it separately.
void put(Bytes& b, std::string_view s) { b.insert(b.end(), s.begin(), s.end()); }

std::uint32_t crc32(const Bytes& data) {
    std::uint32_t c = 0xffffffffu;
    for (std::uint8_t byte : data) {
        c ^= byte;
        // One bit at a time, without a table: 0u - (c & 1u) is all ones when the low bit is set
        // and zero otherwise, so the polynomial is mixed in just for set bits.
        for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xedb88320u & (0u - (c & 1u)));
    }
    return ~c;
}

// One archive member. `method` goes into the headers as given while the data is written unchanged,
// so 8 (deflate) labels an entry as compressed without compressing it.
struct Entry {
    std::string name;
    Bytes data;
    std::uint16_t method = 0;
};

// A zip archive of the entries as written; with `zip64`, every size and
// offset goes through the zip64 extra field and end records.
Bytes make_zip(const std::vector<Entry>& entries, bool zip64 = false) {
    // `out` collects local headers and data while `central` builds the directory alongside; the
    // directory is appended once the entries are done.
    Bytes out, central;
    for (const auto& e : entries) {
        // Taken before the local header is written, because the directory entry must point at the
        // start of that header.
        const std::uint64_t offset = out.size();
        put(out, 0x04034b50, 4);
        put(out, 20, 2);
        put(out, 0, 2);
        put(out, e.method, 2);
        put(out, 0, 4);
        put(out, crc32(e.data), 4);
        // The local header carries the real sizes in both modes. It is the directory copy below
        // that switches to zip64 markers.
        put(out, e.data.size(), 4);
        put(out, e.data.size(), 4);
        put(out, e.name.size(), 2);
        put(out, 0, 2);
        put(out, e.name);
        out.insert(out.end(), e.data.begin(), e.data.end());

        put(central, 0x02014b50, 4);
        put(central, 45, 2);
        put(central, 45, 2);
        put(central, 0, 2);
        put(central, e.method, 2);
        put(central, 0, 4);
        put(central, crc32(e.data), 4);
        // All ones in a 32-bit field tells a reader to take the value from the zip64 extra field
        // instead.
        put(central, zip64 ? 0xffffffffu : e.data.size(), 4);
        put(central, zip64 ? 0xffffffffu : e.data.size(), 4);
        put(central, e.name.size(), 2);
        // 28 bytes of extra field: a 2-byte id, a 2-byte length and three 8-byte values. It must
        // agree with what is appended after the name, or the next directory entry is read from the
        // wrong place.
        put(central, zip64 ? 28 : 0, 2);
        put(central, 0, 2);
        put(central, 0, 2);
        put(central, 0, 2);
        put(central, 0, 4);
        put(central, zip64 ? 0xffffffffu : offset, 4);
        put(central, e.name);
        if (zip64) {
            put(central, 0x0001, 2);
            put(central, 24, 2);
            // The order is fixed by the format: uncompressed size, compressed size, then header
            // offset. The two sizes are equal because nothing is compressed.
            put(central, e.data.size(), 8);
            put(central, e.data.size(), 8);
            put(central, offset, 8);
        }
    }
    // Must be read before the directory is appended, since the end records give its starting
    // position.
    const std::uint64_t dir_offset = out.size();
    out.insert(out.end(), central.begin(), central.end());
    if (zip64) {
        const std::uint64_t record = out.size();
        put(out, 0x06064b50, 4);
        // The record's length without its first 12 bytes (signature and this field): 2 + 2 + 4 + 4
        // + 4 * 8 = 44.
        put(out, 44, 8);
        put(out, 45, 2);
        put(out, 45, 2);
        put(out, 0, 4);
        put(out, 0, 4);
        put(out, entries.size(), 8);
        put(out, entries.size(), 8);
        put(out, central.size(), 8);
        put(out, dir_offset, 8);
        // The locator, which sits right before the ordinary end record and leads a reader back to
        // the zip64 record through `record`.
        put(out, 0x07064b50, 4);
        put(out, 0, 4);
        put(out, record, 8);
        put(out, 1, 4);
    }
    put(out, 0x06054b50, 4);
    put(out, 0, 2);
    put(out, 0, 2);
    // The ordinary end record comes last in both modes; under zip64 its counts, size and offset
    // are markers that send the reader to the zip64 record.
    put(out, zip64 ? 0xffff : entries.size(), 2);
    put(out, zip64 ? 0xffff : entries.size(), 2);
    put(out, zip64 ? 0xffffffffu : central.size(), 4);
    put(out, zip64 ? 0xffffffffu : dir_offset, 4);
    put(out, 0, 2);
    return out;
}

// Pickle pieces in the form torch.save writes them.
std::string global(std::string_view module, std::string_view name) {
    // The GLOBAL opcode: `c`, then module and name, each ended by a newline.
    return "c" + std::string(module) + "\n" + std::string(name) + "\n";
}
std::string text(std::string_view s) {
    Bytes b;
    put(b, s.size(), 4);
    // The BINUNICODE opcode with a 4-byte length, so "w" becomes X 01 00 00 00 w.
    return "X" + std::string(b.begin(), b.end()) + std::string(s);
}
std::string int4(std::int64_t v) {
    Bytes b;
    put(b, static_cast<std::uint64_t>(v), 4);
    // The BININT opcode, a signed 32-bit value. -1 is written as four ff bytes and reads back as
    // -1, which the negative stride case relies on; 0x7fffffff is the largest value that survives.
    return "J" + std::string(b.begin(), b.end());
}
std::string tuple_of(const std::vector<std::int64_t>& v) {
    // "(" pushes a mark and "t" gathers everything above it into a tuple, so the length need not
    // be written.
    std::string s = "(";
    for (auto x : v) s += int4(x);
    return s + "t";
}

// The defaults describe a valid 2 by 3 float tensor packed into a storage of 6 elements, under the
// key that checkpoint_of stores. A case changes just the fields it is about, so its refusal has
// one cause.
struct TensorSpec {
    std::string name = "w";
    std::string storage_type = "FloatStorage";
    std::string key = "0";
    std::int64_t storage_elements = 6;
    std::int64_t offset = 0;
    std::vector<std::int64_t> shape{2, 3};
    std::vector<std::int64_t> stride{3, 1};
};

std::string tensor_pickle(const TensorSpec& t) {
    // One key and value of the state dictionary. The inner tuple up to "tQ" is the persistent id
    // of the storage; offset, size, stride, a false flag (0x89) and an empty OrderedDict follow as
    // further arguments. In the closing ")RtR" the first R builds that dictionary, t closes the
    // argument tuple and the last R calls the rebuild function.
    return text(t.name) + global("torch._utils", "_rebuild_tensor_v2") + "((" + text("storage") +
           global("torch", t.storage_type) + text(t.key) + text("cpu") + int4(t.storage_elements) + "tQ" +
           int4(t.offset) + tuple_of(t.shape) + tuple_of(t.stride) + "\x89" + global("collections", "OrderedDict") +
           ")RtR";
}

std::string state_pickle(const std::string& items) {
    // Protocol 2, an empty OrderedDict, then a mark, the items, "u" to set them in one go and "."
    // to stop. An empty `items` still gives a valid, empty dictionary.
    return std::string("\x80\x02") + global("collections", "OrderedDict") + ")R(" + items + "u.";
}

Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }

Bytes floats(std::size_t n) {
    Bytes b(n * 4);
    for (std::size_t i = 0; i < n; ++i) {
        // Values 0.5, 1.5, 2.5 and so on are exact in a float and all different, so a misplaced
        // element shows up in an exact comparison.
        const float f = static_cast<float>(i) + 0.5f;
        std::memcpy(b.data() + 4 * i, &f, 4);
    }
    return b;
}

Bytes checkpoint_of(const std::string& pickle, const Bytes& storage = floats(6), bool zip64 = false) {
    // The storage entry's name ends in the key "0" that TensorSpec uses by default; a spec with
    // another key finds no data.
    return make_zip({{"archive/data.pkl", bytes_of(pickle)}, {"archive/data/0", storage}, {"archive/version", {'3'}}},
                    zip64);
}

TEST(Checkpoint, ReadsWhatTorchSaveWrote) {
    auto file = CheckpointFile::open(k_fixtures / "small.ckpt");
    ASSERT_TRUE(file) << file.error();
    std::ifstream in(k_fixtures / "small.json");
    const auto expect = nlohmann::json::parse(in);
    // Equal counts together with the lookup by name below rule out extra tensors as well as
    // missing ones.
    ASSERT_EQ(file->tensors().size(), expect.size());
    for (const auto& [name, want] : expect.items()) {
        SCOPED_TRACE(name);
        const CheckpointTensor* t = file->find(name);
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(t->shape, want["shape"].get<std::vector<std::uint64_t>>());
        auto values = checkpoint_tensor_to_f32(*t);
        ASSERT_TRUE(values) << values.error();
        const auto w = want["values"].get<std::vector<double>>();
        ASSERT_EQ(values->size(), w.size());
        // The expected numbers are read as double and narrowed to float before an exact
        // comparison, so no tolerance hides a conversion error.
        for (std::size_t i = 0; i < w.size(); ++i) EXPECT_EQ((*values)[i], static_cast<float>(w[i])) << i;
        // Widened into the caller's memory: the same values, and only into room of the tensor's size.
        std::vector<float> into(w.size() + 1, -7.0f);
        // The span leaves out the last float of `into`, which keeps its -7 as a guard against
        // writing past the end.
        ASSERT_TRUE(checkpoint_tensor_into_f32(*t, std::span(into).first(w.size())));
        EXPECT_TRUE(std::equal(values->begin(), values->end(), into.begin()));
        EXPECT_EQ(into.back(), -7.0f);
        // One float too many is refused too: the room must match the tensor's size exactly.
        EXPECT_FALSE(checkpoint_tensor_into_f32(*t, into));
    }
    EXPECT_EQ(file->find("half")->dtype, Dtype::F16);
    EXPECT_EQ(file->find("bfloat")->dtype, Dtype::BF16);
    EXPECT_EQ(file->find("double")->dtype, Dtype::F64);
    // Offsets and strides count elements, not bytes.
    EXPECT_EQ(file->find("row_view")->storage_offset, 10u);
    EXPECT_EQ(file->find("transposed")->stride, (std::vector<std::uint64_t>{1, 5}));
    EXPECT_EQ(file->find("missing"), nullptr);
}

TEST(Checkpoint, ReadsZip64ArchivesAndIgnoresOtherEntries) {
    for (bool zip64 : {false, true}) {
        SCOPED_TRACE(zip64);
        // This entry is marked as compressed and holds arbitrary bytes, yet the file must load,
        // since entries the reader has no use for are not held against it. Placing it first also
        // gives the later entries nonzero offsets.
        Bytes bytes = make_zip({{"archive/extra.bin", {1, 2, 3}, 8},
                                {"archive/data.pkl", bytes_of(state_pickle(tensor_pickle({})))},
                                {"archive/data/0", floats(6)}},
                               zip64);
        auto file = CheckpointFile::from_bytes(bytes);
        ASSERT_TRUE(file) << file.error();
        ASSERT_EQ(file->tensors().size(), 1u);
        auto values = checkpoint_tensor_to_f32(file->tensors()[0]);
        ASSERT_TRUE(values);
        EXPECT_EQ(*values, (std::vector<float>{0.5f, 1.5f, 2.5f, 3.5f, 4.5f, 5.5f}));
    }
}

TEST(Checkpoint, HostileFilesAreRefusedWithAMessage) {
    const Bytes good = checkpoint_of(state_pickle(tensor_pickle({})));
    // Builds a checkpoint that differs from the good one by a single change to its TensorSpec.
    auto with = [](auto change) {
        TensorSpec t;
        change(t);
        return checkpoint_of(state_pickle(tensor_pickle(t)));
    };
    struct Case {
        const char* what;
        Bytes file;
        std::string message;
    };
    const std::string os_system = std::string("\x80\x02") + global("os", "system") + text("echo hi") + "\x85R.";
    const std::string builtin_eval =
        state_pickle(text("w") + global("builtins", "eval") + "(" + text("1") + "tR");
    // Cutting the file in half removes the end record, which stands at the very end and is where
    // reading an archive starts.
    Bytes half(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(good.size() / 2));
    // Reach is the highest index plus one. Stride {4, 1} on shape {2, 3} gives 1 * 4 + 2 * 1 = 6,
    // which is element 7 of 6. Offset 1 with the default stride {3, 1} gives 1 + 3 + 2 = 6 and the
    // same message.
    const Case cases[] = {
        {"empty file", {}, "not a zip archive (no end record)"},
        {"truncated zip", half, "not a zip archive (no end record)"},
        {"no pickle", make_zip({{"archive/data/0", floats(6)}}), "the checkpoint holds no data.pkl"},
        {"compressed pickle", make_zip({{"archive/data.pkl", bytes_of(state_pickle("")), 8}}),
         "the checkpoint's data.pkl is compressed"},
        {"GLOBAL os.system", checkpoint_of(os_system), "checkpoint pickle: the global os.system is not allowed"},
        {"GLOBAL builtins.eval", checkpoint_of(builtin_eval), "checkpoint pickle: the global builtins.eval is not allowed"},
        {"storage type called", checkpoint_of(state_pickle(text("w") + global("torch", "FloatStorage") + ")R")),
         "checkpoint pickle: REDUCE of torch.FloatStorage, which cannot be called"},
        {"protocol 4", checkpoint_of("\x80\x04}."), "checkpoint pickle: pickle protocol 4 is not supported"},
        {"INST opcode", checkpoint_of("\x80\x02(ios\nsystem\n."), "checkpoint pickle: opcode 0x69 is not supported"},
        {"no STOP", checkpoint_of("\x80\x02}"), "pickle ends before its STOP"},
        {"stack underflow", checkpoint_of("\x80\x02t."), "checkpoint pickle: no mark on the stack"},
        {"memo never put", checkpoint_of("\x80\x02h\x05."), "checkpoint pickle: GET of a memo entry that was never put"},
        {"not a dictionary", checkpoint_of("\x80\x02]."), "checkpoint pickle: holds no dictionary"},
        {"two values left", checkpoint_of("\x80\x02}}."), "checkpoint pickle: leaves no single value"},
        {"truncated string", checkpoint_of("\x80\x02X\xff\x00\x00\x00ab"), "checkpoint pickle: pickle is truncated"},
        {"stride past storage", with([](TensorSpec& t) { t.stride = {4, 1}; }),
         "tensor \"w\": reaches element 7 of a storage of 6"},
        {"offset past storage", with([](TensorSpec& t) { t.offset = 1; }),
         "tensor \"w\": reaches element 7 of a storage of 6"},
        {"size overflows", with([](TensorSpec& t) {
             t.shape = {0x7fffffff, 0x7fffffff, 0x7fffffff};
             // Zero strides keep the highest index at 0, so the bounds check alone would pass; the
             // product of the sizes, near 2 to the power 93, is what does not fit in 64 bits.
             t.stride = {0, 0, 0};
         }),
         "tensor \"w\": its size or stride overflows"},
        {"stride overflows", with([](TensorSpec& t) {
             t.shape = {2, 2, 2, 2, 2};
             t.stride = {0x7fffffff, 0x7fffffff, 0x7fffffff, 0x7fffffff, 0x7fffffff};
             // The message expected is the storage's: at 4 bytes each these elements would need
             // about 8 GB, while the entry holds 24 bytes.
             t.storage_elements = 0x7fffffff;
         }),
         "storage \"0\" declares 2147483647 elements but holds 24 bytes"},
        {"elements repeated past the storage", with([](TensorSpec& t) {
             t.shape = {100, 6};
             // With stride 0 the 100 rows share the same 6 elements, so the highest index is 5 and
             // in bounds. The element count, 600 against 6, is what refuses it, which stops a
             // small file from expanding into a large result.
             t.stride = {0, 1};
         }),
         "tensor \"w\": has 600 elements, more than its storage of 6"},
        {"one storage under many names",
         checkpoint_of(state_pickle([] {
             std::string items;
             // The three tensors have 6 elements each on storage "0". After w0 and w1 the total is
             // 12, exactly twice the storage and still allowed; w2 brings it to 18, so the message
             // names w2.
             for (int i = 0; i < 3; ++i) {
                 TensorSpec t;
                 t.name = "w" + std::to_string(i);
                 items += tensor_pickle(t);
             }
             return items;
         }())),
         "tensor \"w2\": the tensors sharing storage \"0\" hold more than 2 times its 6 elements"},
        {"negative stride", with([](TensorSpec& t) { t.stride = {3, -1}; }),
         "checkpoint pickle: tensor stride holds a value that is not a non-negative integer"},
        {"storage larger than its entry", with([](TensorSpec& t) { t.storage_elements = 7; }),
         "storage \"0\" declares 7 elements but holds 24 bytes"},
        {"storage entry missing", with([](TensorSpec& t) { t.key = "9"; }),
         "the checkpoint has no data for storage \"9\""},
        {"storage key with a path", with([](TensorSpec& t) { t.key = "../0"; }),
         "checkpoint pickle: persistent id has no valid storage key"},
        {"integer storage", with([](TensorSpec& t) { t.storage_type = "LongStorage"; }),
         "checkpoint pickle: the global torch.LongStorage is not allowed"},
        {"size and stride differ", with([](TensorSpec& t) { t.stride = {1}; }),
         "checkpoint pickle: tensor size and stride differ in length"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto file = CheckpointFile::from_bytes(c.file);
        ASSERT_FALSE(file);
        // The whole message is compared, so a file refused for a different reason than the one
        // intended also fails the test.
        EXPECT_EQ(file.error(), c.message);
    }
}

TEST(Checkpoint, MissingFileNamesTheSystemError) {
    auto file = CheckpointFile::open(k_fixtures / "no-such.ckpt");
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error(), "open checkpoint: No such file or directory");
}

// A checkpoint on disk whose storage spans many pages, read by pread: the
// values of the copy in memory, and a clear failure once the file is cut
// short after it was opened (contiguous, strided, offset and 16-bit views).
TEST(Checkpoint, AFileCutShortAfterItWasOpenedFailsTheReadInsteadOfCrashing) {
    // 12288 floats are 49152 bytes, or 12 pages of 4096.
    constexpr std::int64_t k_floats = 3 * 4096;
    // The views stay within the storage: the offset one ends at index 100 + 127 * 90 + 89 = 11619,
    // and the strided one at 63 + 191 * 64 = 12287, the last element. The 16-bit types get twice
    // as many elements out of the same bytes.
    const TensorSpec specs[] = {
        {.storage_elements = k_floats, .shape = {k_floats}, .stride = {1}},
        {.storage_elements = k_floats, .offset = 100, .shape = {128, 90}, .stride = {90, 1}},
        {.storage_elements = k_floats, .shape = {64, k_floats / 64}, .stride = {1, 64}},
        {.storage_type = "HalfStorage", .storage_elements = 2 * k_floats, .shape = {2 * k_floats}, .stride = {1}},
        {.storage_type = "BFloat16Storage", .storage_elements = 2 * k_floats, .offset = 7, .shape = {2 * k_floats - 7},
         .stride = {1}},
    };
    const std::filesystem::path path =
        std::filesystem::temp_directory_path() / ("checkpoint-cut-" + std::to_string(::getpid()) + ".ckpt");
    for (const TensorSpec& spec : specs) {
        SCOPED_TRACE(spec.storage_type + " offset " + std::to_string(spec.offset) + " stride " +
                     std::to_string(spec.stride[0]));
        const Bytes bytes = checkpoint_of(state_pickle(tensor_pickle(spec)), floats(k_floats));
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before the file is opened for reading below.
        std::ofstream(path, std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        auto in_memory = CheckpointFile::from_bytes(bytes);
        auto opened = CheckpointFile::open(path);
        ASSERT_TRUE(in_memory && opened);
        // A reference into `opened`, which therefore has to stay alive through the second read
        // after the cut.
        const CheckpointTensor& t = opened->tensors().at(0);
        auto want = checkpoint_tensor_to_f32(in_memory->tensors().at(0));
        auto got = checkpoint_tensor_to_f32(t);
        ASSERT_TRUE(want && got) << got.error();
        ASSERT_EQ(got->size(), want->size());
        // Compares bits, not values: read as 16-bit halves, some of the bytes are NaN, which is
        // not equal to itself. The float 8223.5, for instance, has the low half 0x7e00.
        EXPECT_EQ(std::memcmp(got->data(), want->data(), want->size() * sizeof(float)), 0);

        // Cuts in the middle of the storage bytes. The tensor's description was read at opening,
        // so what fails is the later read of its values.
        std::filesystem::resize_file(path, t.storage_at + t.storage.size() / 2);
        auto cut = checkpoint_tensor_to_f32(t);
        ASSERT_FALSE(cut);
        EXPECT_EQ(cut.error(), "tensor \"w\": the file is shorter than when it was opened");
    }
    std::filesystem::remove(path);
}

TEST(Checkpoint, MutationsOfARealFileGiveValuesOrMessages) {
    const Bytes fixture = read_file(k_fixtures / "small.ckpt");
    // read_file gives an empty buffer when the fixture is missing, and the loop would then have
    // nothing real to mutate.
    ASSERT_FALSE(fixture.empty());
    // Reset after the fixture is loaded, so the peak checked at the end belongs to the mutation
    // loop.
    test::reset_largest_allocation();
    const auto stats = test::run_mutations(fixture, [](const Bytes& v) {
        auto file = CheckpointFile::from_bytes(v);
        // A mutant may be refused or accepted. A refusal needs a message, and the returned flag is
        // what the refused and accepted counts are checked on.
        if (!file) {
            EXPECT_FALSE(file.error().empty());
            return false;
        }
        for (const auto& t : file->tensors()) {
            auto values = checkpoint_tensor_to_f32(t);
            // Once a file is accepted its tensors must convert without error, so bad sizes and
            // strides have to be caught at opening.
            EXPECT_TRUE(values) << values.error();
            if (values) {
                EXPECT_EQ(values->size(), t.elements);
            }
        }
        return true;
    });
    // Both outcomes must occur, or one half of the callback would have gone untested.
    EXPECT_GT(stats.refused, 0u);
    EXPECT_GT(stats.accepted, 0u);
    // No single request may reach 16 MiB (1 << 24 bytes), so a corrupted size field must be
    // checked before memory is reserved for it.
    EXPECT_LT(test::largest_allocation(), std::size_t{1} << 24);
}

}  // namespace
}  // namespace quill::ml
