// Hand edits of a safetensors file for the malformed-model tests: rename or
// drop a tensor, or give it another shape of the same element count (a
// transposed one, say), keeping the file well formed so that only the
// engine's own checks can refuse it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace quill::testing {

// Rewrites the header of the safetensors file at `path` through `edit`
// (which gets the header object: tensor name -> {dtype, shape,
// data_offsets}); the data area stays as it was. False when the file could
// not be read or written.
inline bool edit_safetensors_header(const std::filesystem::path& path,
                                    const std::function<void(nlohmann::json&)>& edit) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::vector<char> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    in.close();
    if (file.size() < 8) return false;
    std::uint64_t header_length = 0;
    for (int i = 0; i < 8; ++i) header_length |= std::uint64_t(static_cast<unsigned char>(file[i])) << (8 * i);
    if (header_length > file.size() - 8) return false;
    nlohmann::json header = nlohmann::json::parse(file.begin() + 8, file.begin() + 8 + header_length);
    edit(header);
    std::string text = header.dump();
    // The data area starts on an 8-byte boundary, as writers keep it.
    while (text.size() % 8 != 0) text.push_back(' ');
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    for (int i = 0; i < 8; ++i) out.put(static_cast<char>(std::uint64_t(text.size()) >> (8 * i)));
    out << text;
    out.write(file.data() + 8 + header_length, static_cast<std::streamsize>(file.size() - 8 - header_length));
    return static_cast<bool>(out);
}

inline bool rename_tensor(const std::filesystem::path& path, const std::string& from, const std::string& to) {
    return edit_safetensors_header(path, [&](nlohmann::json& h) {
        h[to] = h.at(from);
        h.erase(from);
    });
}

inline bool drop_tensor(const std::filesystem::path& path, const std::string& name) {
    return edit_safetensors_header(path, [&](nlohmann::json& h) { h.erase(name); });
}

// Reverses the tensor's dimensions (the same bytes, read transposed).
inline bool transpose_tensor(const std::filesystem::path& path, const std::string& name) {
    return edit_safetensors_header(path, [&](nlohmann::json& h) {
        nlohmann::json& shape = h.at(name).at("shape");
        std::vector<std::uint64_t> dims = shape.get<std::vector<std::uint64_t>>();
        shape = nlohmann::json(std::vector<std::uint64_t>(dims.rbegin(), dims.rend()));
    });
}

}  // namespace quill::testing
