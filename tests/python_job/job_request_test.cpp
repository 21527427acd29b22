/*
 * Checks how a job request's header is read, how its inputs are judged against the runner it
 * names, and what the runner table holds. Small helpers build a body from JSON text, a four-byte
 * length and filler bytes. judge passes it through read_job_header, find_job_runner and
 * check_job_inputs in that order and reduces the outcome to one string, so a single table can hold
 * accepted and refused bodies alike. The remaining tests look at where the header read leaves its
 * source, and at rows of the built-in table.
 */
#include "python_job/job_request.hpp"

#include <gtest/gtest.h>

#include <span>
#include <string>

#include "python_job/runner_table.hpp"

namespace quill::python_job {
namespace {

// The outcome of reading a body's header and, when it reads, checking it
// against its runner: "ok" or the first message.
std::string judge(const std::vector<std::uint8_t>& body) {
    // The stages run in a fixed order and the first failure is the answer. A header with no token
    // and no inputs is therefore reported for the token, not for the missing image.png.
    SpanSource source(body);
    auto header = read_job_header(source);
    if (!header) return header.error();
    auto runner = find_job_runner(header->runner);
    if (!runner) return runner.error();
    auto checked = check_job_inputs(*runner, *header);
    return checked ? "ok" : checked.error();
}

// The pieces are pasted in without escaping, so neither may hold text that would break the JSON.
// The inputs are input() objects joined by commas. The token is fixed at 7, which a later test
// reads back.
std::string header(const std::string& runner, const std::string& inputs) {
    return R"({"token":7,"interpreter":"/usr/bin/python3","runner":")" + runner + R"(","inputs":[)" + inputs + "]}";
}

// The length here is only what the header claims. The bytes really sent are chosen in body_of,
// which is how the cases make the two disagree.
std::string input(const std::string& name, std::uint64_t bytes) {
    return R"({"name":")" + name + R"(","bytes":)" + std::to_string(bytes) + "}";
}

// One run of filler stands for all the inputs together, since they follow the header without
// separators: two inputs of 1 byte each need a tail of 2.
std::vector<std::uint8_t> body_of(const std::string& head, std::size_t tail_bytes) {
    const std::string tail(tail_bytes, 'x');
    return encode_job_request(head, {tail});
}

// Writes the header length big-endian into the first four bytes, so 65,537 becomes 0, 1, 0, 1. The
// total counts those four bytes too and must be at least 4. The rest is blanks, so the claimed
// length can be larger than what follows.
std::vector<std::uint8_t> with_length(std::uint32_t n, std::size_t total) {
    std::vector<std::uint8_t> body(total, ' ');
    body[0] = n >> 24, body[1] = n >> 16, body[2] = n >> 8, body[3] = n;
    return body;
}

struct Case {
    const char* what;
    std::vector<std::uint8_t> body;
    std::string expected;
};

TEST(JobRequest, EveryRuleOfTheRequestAndTheInputs) {
    // A 65,536-byte header: a real header padded with blanks (JSON allows them).
    std::string big = header("triposg", input("image.png", 3));
    big.resize(k_max_header_bytes, ' ');
    // In the case near 2^64 the claimed lengths are 2^64 - 1 and 2. A wrapping 64-bit sum would
    // give 1, exactly the one byte sent, and the body would pass. The request.json pair sits on
    // both sides of its limit: 65,536 is accepted and 65,537 is not. Both send an image.png of 0
    // bytes, so an empty input is no error at this stage.
    const std::vector<Case> cases = {
        {"3 bytes", {0, 0, 0}, "empty job request"},
        {"header of 65,537", with_length(65'537, 4 + 65'537), "bad job request"},
        {"header longer than the body", with_length(10, 8), "bad job request"},
        {"header of 65,536 is read", body_of(big, 3), "ok"},
        {"header of 0", with_length(0, 4), "bad job request: "},
        {"9 bytes for 10", body_of(header("triposg", input("image.png", 10)), 9),
         "the job's inputs are shorter than the request says"},
        {"11 bytes for 10", body_of(header("triposg", input("image.png", 10)), 11),
         "the job request has bytes no input claims"},
        {"no token",
         encode_job_request(R"({"interpreter":"p","runner":"triposg","inputs":[]})", {}),
         "bad job request: missing field `token`"},
        {"a length near 2^64 does not wrap",
         body_of(header("hi3d", input("mesh.bin", 18446744073709551615ull) + "," + input("image.png", 2)), 1),
         "the job's inputs are shorter than the request says"},
        {"hi3d without mesh.bin", body_of(header("hi3d", input("image.png", 4)), 4), "the job needs mesh.bin"},
        {"image.png twice", body_of(header("uniforge3d", input("image.png", 1) + "," + input("image.png", 1)), 2),
         "image.png was sent twice"},
        {"request.json one byte over",
         body_of(header("wevisone", input("image.png", 0) + "," + input("request.json", 65'537)), 65'537),
         "request.json is too large"},
        {"request.json at the limit",
         body_of(header("wevisone", input("image.png", 0) + "," + input("request.json", 65'536)), 65'536), "ok"},
        {"an input no spec names", body_of(header("triposg", input("image.png", 1) + "," + input("extra.txt", 1)), 2),
         "extra.txt is not an input of triposg"},
        {"optional inputs may be skipped",
         body_of(header("infinisplat", input("image.png", 1) + "," + input("image_2.png", 1) + "," +
                                           input("image_5.png", 1)),
                 3),
         "ok"},
        {"names are case-sensitive", body_of(header("TripoSG", input("image.png", 1)), 1),
         "TripoSG is not a Python job the app runs"},
        {"panorama alone", body_of(header("infinisplat-panorama", input("panorama.png", 5)), 5), "ok"},
        {"the array form", body_of(R"([7,"/usr/bin/python3","triposg",[["image.png",2]]])", 2), "ok"},
        {"a repeated key", body_of(R"({"token":1,"token":2,"interpreter":"p","runner":"triposg","inputs":[]})", 0),
         "bad job request: duplicate key `token`"},
    };
    for (const auto& c : cases) {
        // An expected text that ends in a colon and a blank is compared as a prefix, because the
        // JSON reader's own wording follows it. The others must match in full.
        const std::string got = judge(c.body);
        if (c.expected.ends_with(": ") || c.expected == "bad job request: ")
            EXPECT_TRUE(got.starts_with(c.expected)) << c.what << ": " << got;
        else
            EXPECT_EQ(got, c.expected) << c.what;
    }
}

// The caller copies the inputs from the same source afterwards, so reading the header must take
// the length and the header and not one byte more.
TEST(JobRequest, TheHeaderLeavesTheSourceAtTheFirstInput) {
    auto body = encode_job_request(header("wevisone", input("request.json", 2) + "," + input("image.png", 3)),
                                   {"{}", "PNG"});
    SpanSource source(body);
    auto read = read_job_header(source);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->token, 7u);
    ASSERT_EQ(read->inputs.size(), 2u);
    EXPECT_EQ(read->inputs[1].name, "image.png");
    // Two bytes of request.json and three of PNG, in the order the header lists them.
    std::string rest(5, '\0');
    auto got = read_exact(source, std::span(reinterpret_cast<std::uint8_t*>(rest.data()), rest.size()));
    ASSERT_TRUE(got && *got);
    EXPECT_EQ(rest, "{}PNG");
    EXPECT_EQ(source.left(), 0u);
}

// The lookups below the loop pin values that a careless edit of the table could change unnoticed.
TEST(RunnerTable, SixteenRowsEachWithItsScriptAndLimits) {
    const auto& rows = builtin_job_runners();
    ASSERT_EQ(rows.size(), 16u);
    for (const auto& row : rows) {
        EXPECT_TRUE(row.script_text.find("run(main)") != std::string_view::npos) << row.name;
        EXPECT_TRUE(row.script_file.ends_with("_runner.py")) << row.name;
        EXPECT_GT(row.timeout.count(), 0) << row.name;
        EXPECT_FALSE(row.required.empty()) << row.name;
    }
    auto lora = find_job_runner("aitoolkit-klein-9b");
    ASSERT_TRUE(lora);
    // The script's name cannot be derived from the row's name: this row is aitoolkit-klein-9b, but
    // its script has the shorter prefix.
    EXPECT_EQ(lora->script_file, "aitoolkit_runner.py");
    EXPECT_EQ(lora->timeout.count(), 28'800);
    EXPECT_EQ(lora->largest_output, k_gib);
    auto hi3d = find_job_runner("hi3d");
    ASSERT_TRUE(hi3d);
    EXPECT_EQ(hi3d->largest_output, 2 * k_gib);
    EXPECT_EQ(find_input_spec(*hi3d, "mesh.bin")->largest, k_gib);
    // An input that one runner takes is unknown to another: infinisplat accepts image_2.png, hi3d
    // has no spec for it.
    EXPECT_FALSE(find_input_spec(*hi3d, "image_2.png"));
}

}  // namespace
}  // namespace quill::python_job
