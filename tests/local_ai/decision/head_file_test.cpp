// The head file's checks, one row per message, over bytes built here.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>

#include "core/strict_json.hpp"
#include "hand_gguf.hpp"
#include "local_ai/decision/pointer_head.hpp"
#include "temp_folder.hpp"

namespace quill {
namespace {

using json::Json;

// A head of head_dim 2 over hidden size 3: q.weight, k.weight, q.bias,
// k.bias back to back.
Json good_header() {
    // The offsets count from the start of the data after the header. A 2 x 3 weight is 6 floats or
    // 24 bytes and a bias is 2 floats or 8 bytes, so the four tensors end at 64, the default data
    // size of file_of. The cases below change one part of this header and leave the rest valid, so
    // the error can be traced to that part.
    Json h = Json::object();
    h["__metadata__"] = {{"format", "tirn-pointer-head/1"}, {"temperature", "0.5"}};
    h["q.weight"] = {{"dtype", "F32"}, {"shape", {2, 3}}, {"data_offsets", {0, 24}}};
    h["k.weight"] = {{"dtype", "F32"}, {"shape", {2, 3}}, {"data_offsets", {24, 48}}};
    h["q.bias"] = {{"dtype", "F32"}, {"shape", {2}}, {"data_offsets", {48, 56}}};
    h["k.bias"] = {{"dtype", "F32"}, {"shape", {2}}, {"data_offsets", {56, 64}}};
    return h;
}

// Writes the 8-byte header length, the header, then floats counting up from 0. A float's value is
// therefore its byte offset divided by 4, which lets a test tell from the values where a tensor
// was read: k.bias at offset 56 starts with 14.
std::string file_of(const std::string& header, std::size_t data_bytes = 64) {
    std::string out;
    testing::put_u64(out, header.size());
    out += header;
    std::vector<float> data(data_bytes / 4);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<float>(i);
    return out + testing::f32_bytes(data);
}
std::string file_of(const Json& header, std::size_t data_bytes = 64) { return file_of(header.dump(), data_bytes); }

// A successful parse becomes the text "(read)", so a case that should have been refused fails its
// comparison with a readable value instead of asking a result without an error for one.
std::string error_of(const std::string& bytes) {
    auto r = local_ai::decision::parse_pointer_head(bytes);
    return r ? std::string("(read)") : r.error();
}

TEST(PointerHeadFile, EachRefusal) {
    struct Case {
        const char* what;
        std::string bytes;
        std::string error;
    };
    std::vector<Case> cases;
    cases.push_back({"seven bytes", std::string(7, '\0'), "Tirn head: too short"});
    {
        // This length is 2^64 - 8. Adding the 8 bytes of the length field itself gives 0, so a
        // check written as 8 + length <= size would let it through.
        std::string huge;
        testing::put_u64(huge, 18'446'744'073'709'551'608ull);
        cases.push_back({"length wraps", huge + "{}", "Tirn head: truncated header"});
        std::string past;
        testing::put_u64(past, 3);
        cases.push_back({"length past the end", past + "{}", "Tirn head: truncated header"});
    }
    {
        Json h = good_header();
        h["__metadata__"]["format"] = "tirn-pointer-head/2";
        cases.push_back({"other format", file_of(h), "Tirn head: not a Tirn pointer head"});
        Json n = good_header();
        n.erase("__metadata__");
        cases.push_back({"no metadata", file_of(n), "Tirn head: not a Tirn pointer head"});
        Json t = good_header();
        // The temperature has to be stored as text. A JSON number is refused with the same message
        // as text that is no number.
        t["__metadata__"]["temperature"] = 0.5;
        cases.push_back({"number temperature", file_of(t), "Tirn head: no temperature"});
        Json u = good_header();
        u["__metadata__"]["temperature"] = "warm";
        cases.push_back({"text temperature", file_of(u), "Tirn head: no temperature"});
    }
    {
        Json h = good_header();
        h.erase("k.weight");
        // An absent tensor and one of another dtype share one message.
        cases.push_back({"missing tensor", file_of(h), "Tirn head: k.weight is not F32"});
        Json f = good_header();
        f["q.weight"]["dtype"] = "F16";
        cases.push_back({"F16 tensor", file_of(f), "Tirn head: q.weight is not F32"});
        Json s = good_header();
        s["q.bias"]["shape"] = "2";
        cases.push_back({"shape not an array", file_of(s), "Tirn head: q.bias"});
        Json o = good_header();
        o["k.bias"]["data_offsets"] = {56, 68};
        cases.push_back({"end past the data", file_of(o), "Tirn head: k.bias out of range"});
        Json r = good_header();
        // An unsigned end - begin would wrap here to a huge size, so the order of the two offsets
        // matters as well as the end.
        r["k.bias"]["data_offsets"] = {60, 56};
        cases.push_back({"begin after end", file_of(r), "Tirn head: k.bias out of range"});
        Json w = good_header();
        w["q.weight"]["shape"] = {2, 4};
        cases.push_back({"wrong size", file_of(w), "Tirn head: q.weight has the wrong size"});
        Json big = good_header();
        // 2^62 x 4 is 2^64, which wraps to 0 in 64 bits. The refusal shows that the product is
        // checked and not just multiplied.
        big["q.weight"]["shape"] = {1ull << 62, 4};
        cases.push_back({"size overflows", file_of(big), "Tirn head: q.weight has the wrong size"});
        Json b = good_header();
        // Shape and offsets are changed together: one float, 4 bytes. The tensor then passes its
        // own size check and fails when compared with the two rows of q.weight.
        b["q.bias"]["shape"] = {1};
        b["q.bias"]["data_offsets"] = {48, 52};
        cases.push_back({"bias of one", file_of(b), "Tirn head: projection shapes don't match"});
        Json k = good_header();
        // 3 x 2 takes the same 24 bytes as 2 x 3, so the size check cannot see this and the
        // comparison between the tensors has to.
        k["k.weight"]["shape"] = {3, 2};
        cases.push_back({"key transposed", file_of(k), "Tirn head: projection shapes don't match"});
    }
    // The std::string is spelled out to pick the overload that writes its text as it stands. An
    // empty expected error means that just the prefix is compared, since the rest of the message
    // depends on the JSON parser.
    cases.push_back({"not JSON", file_of(std::string("{\"a\":")), ""});
    for (const auto& c : cases) {
        if (c.error.empty()) {
            EXPECT_TRUE(error_of(c.bytes).starts_with("Tirn head: ")) << c.what;
            continue;
        }
        EXPECT_EQ(error_of(c.bytes), c.error) << c.what;
    }
}

TEST(PointerHeadFile, ExtraKeysAreIgnoredAndShapeEntriesOtherThanUnsignedSkipped) {
    Json h = good_header();
    // This entry has neither shape nor offsets and would be refused if it were checked like the
    // four known tensors.
    h["extra.tensor"] = {{"dtype", "I8"}};
    h["__metadata__"]["head_dim"] = "2";
    h["__metadata__"]["other"] = true;
    // With the text and the negative number skipped, the shape is {2}: 2 floats, the 8 bytes that
    // the offsets 48 to 56 give.
    h["q.bias"]["shape"] = {2, "x", -1};
    auto head = local_ai::decision::parse_pointer_head(file_of(h));
    ASSERT_TRUE(head) << head.error();
    EXPECT_EQ(head->head_dim, 2u);
    EXPECT_EQ(head->hidden_size, 3u);
    EXPECT_EQ(head->temperature, 0.5f);
    EXPECT_EQ(head->q_weight, (std::vector<float>{0, 1, 2, 3, 4, 5}));
    EXPECT_EQ(head->k_bias, (std::vector<float>{14, 15}));
}

TEST(PointerHeadFile, WrittenHeadReadsBack) {
    local_ai::decision::PointerHead head;
    head.hidden_size = 3;
    head.head_dim = 1;
    head.q_weight = {1, 2, 3};
    head.k_weight = {4, 5, 6};
    head.q_bias = {7};
    head.k_bias = {8};
    // 0.1 has no exact binary form, so exact equality after the round trip shows that the text
    // written for the temperature keeps every bit of the float.
    head.temperature = 0.1f;
    auto back = local_ai::decision::parse_pointer_head(local_ai::decision::pointer_head_bytes(head));
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(back->q_weight, head.q_weight);
    EXPECT_EQ(back->k_weight, head.k_weight);
    EXPECT_EQ(back->q_bias, head.q_bias);
    EXPECT_EQ(back->k_bias, head.k_bias);
    EXPECT_EQ(back->temperature, 0.1f);
}

TEST(PointerHeadFile, MissingFileGivesTheSystemText) {
    testing::TempFolder dir;
    auto r = local_ai::decision::read_pointer_head(dir.path() / "none.safetensors");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Tirn head: No such file or directory (os error 2)");
}

// The size is looked at before a byte is read: a head file name that points
// at a model of gigabytes is refused at once, even when its first bytes are
// a head (here a valid head, then a sparse tail past the largest head).
TEST(PointerHeadFile, AFileLargerThanAnyHeadIsRefusedUnread) {
    testing::TempFolder dir;
    const auto path = dir.path() / "model-named-as-head.safetensors";
    std::ofstream(path, std::ios::binary) << file_of(good_header());
    // The file grows without its data being written. One byte over 268435456, which is 256 x 1024
    // x 1024, is the smallest size that must be refused.
    std::filesystem::resize_file(path, local_ai::decision::k_max_head_file_bytes + 1);
    auto r = local_ai::decision::read_pointer_head(path);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Tirn head: too large: 268435457 bytes (a head file is at most 268435456)");
}

// A fifo at the head's name neither blocks the request nor is read.
TEST(PointerHeadFile, AFifoIsRefusedWithoutWaiting) {
    testing::TempFolder dir;
    const auto path = dir.path() / "fifo.safetensors";
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    // The read runs on another thread, because opening a fifo for reading can block until a writer
    // comes and would hang the whole test program.
    auto read = std::async(std::launch::async, [&] { return local_ai::decision::read_pointer_head(path); });
    if (read.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        // Let the blocked open go before failing.
        const int writer = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        // Opening the write end wakes a reader blocked in open, and closing it gives that reader
        // the end of the file. Without this the future's destructor would wait for the thread
        // without end after FAIL returns.
        if (writer >= 0) ::close(writer);
        FAIL() << "reading the head waits for a writer of the fifo";
    }
    auto r = read.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Tirn head: not a regular file");
}

}  // namespace
}  // namespace quill
