// Rewrites one F32 tensor of a safetensors file in place, for tests that
// shape a random model's weights to a case.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "ml/safetensors.hpp"

namespace quill::testing {

// The span lets the callback change values but not their number, so the tensor keeps its byte size
// and the header stays valid. A failed ASSERT returns from this function only; the calling test
// runs on.
inline void edit_tensor(const std::filesystem::path& file, const std::string& name,
                        const std::function<void(std::span<float>)>& edit) {
    // The inner block closes the input stream before the same path is opened for writing.
    std::vector<std::uint8_t> bytes;
    {
        std::ifstream in(file, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    auto parsed = quill::ml::SafetensorsFile::from_bytes(bytes);
    ASSERT_TRUE(parsed) << parsed.error();
    const quill::ml::TensorInfo* info = parsed->find(name);
    ASSERT_TRUE(info) << name;
    ASSERT_EQ(info->dtype, quill::ml::Dtype::F32);
    std::vector<float> values(info->elements);
    // The offset is applied to the whole file's bytes, so it counts from the start of the file,
    // not of the data section.
    std::memcpy(values.data(), bytes.data() + info->offset, info->size);
    edit(values);
    std::memcpy(bytes.data() + info->offset, values.data(), info->size);
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(out.good());
}

}  // namespace quill::testing
