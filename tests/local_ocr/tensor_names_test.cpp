// The transformer OCR conversion's tensor names against llama.cpp's own
// tensor map: the pinned tree's gguf-py, run by Debian's python3 with numpy
// as a child process, maps every checkpoint name we read to the name
// llama.cpp's converter would write it under, and that must be the name we
// give it. Random tiny weights cannot tell two same-shaped tensors apart
// (two swapped projections pass every numeric test); this can.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "child_run.hpp"
#include "local_ocr/paddle_tensor_names.hpp"

namespace quill::local_ocr {
namespace {

// The published model's depths: 18 language-model layers, 27 vision layers.
constexpr std::uint32_t k_text_layers = 18;
constexpr std::uint32_t k_vision_layers = 27;

// gguf-py's name for each checkpoint name ("-" where it has none).
std::vector<std::string> llama_cpp_names(const char* part, std::uint32_t blocks,
                                         const std::vector<std::pair<std::string, std::string>>& table) {
    std::string input;
    for (const auto& [ours, theirs] : table) input += theirs + "\n";
    const auto run = quill::testing::run_child(
        {"/usr/bin/python3", QUILL_OCR_TEST_DIR "/gguf_tensor_map.py", QUILL_GGUF_PY, part, std::to_string(blocks)},
        &input, {"PYTHONDONTWRITEBYTECODE=1"});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    std::vector<std::string> out;
    std::istringstream lines(run.out);
    for (std::string line; std::getline(lines, line);) out.push_back(line);
    return out;
}

void expect_llama_cpp_names(const char* part, std::uint32_t blocks,
                            const std::vector<std::pair<std::string, std::string>>& table) {
    const auto theirs = llama_cpp_names(part, blocks, table);
    ASSERT_EQ(theirs.size(), table.size());
    for (std::size_t i = 0; i < table.size(); ++i)
        EXPECT_EQ(table[i].first, theirs[i]) << "the checkpoint's " << table[i].second;
}

TEST(PaddleTensorNames, TheLanguageModelReadsEachTensorUnderLlamaCppsName) {
    PaddleTextConfig text;
    text.num_hidden_layers = k_text_layers;
    const auto names = paddle_text_tensor_names(text);
    const std::vector<std::pair<std::string, std::string>> table(names.begin(), names.end());
    ASSERT_EQ(table.size(), 3 + k_text_layers * 9 * 2);
    expect_llama_cpp_names("text", k_text_layers, table);
}

TEST(PaddleTensorNames, TheProjectorWritesEachTensorUnderLlamaCppsName) {
    PaddleVisionConfig vision;
    vision.num_hidden_layers = k_vision_layers;
    const auto table = paddle_vision_tensor_names(vision);
    ASSERT_EQ(table.size(), 3 + k_vision_layers * 8 * 2 + 4 * 2);
    expect_llama_cpp_names("vision", k_vision_layers, table);
}

}  // namespace
}  // namespace quill::local_ocr
