// GGUF bytes written by hand, for the files the gguf API cannot make:
// other versions, nested arrays, counts the file cannot hold, values of the
// wrong type. The default is a minimal decision model: hidden size 4, a
// head of 2, one other tensor.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace quill::testing {

inline void put_u32(std::string& o, std::uint32_t v) { o.append(reinterpret_cast<const char*>(&v), 4); }
inline void put_u64(std::string& o, std::uint64_t v) { o.append(reinterpret_cast<const char*>(&v), 8); }
inline void put_str(std::string& o, const std::string& s) {
    put_u64(o, s.size());
    o += s;
}
inline std::string f32_bytes(const std::vector<float>& v) {
    return std::string(reinterpret_cast<const char*>(v.data()), v.size() * 4);
}

// One metadata entry: key, type, the value's bytes.
inline std::string kv(const std::string& key, std::uint32_t type, const std::string& value) {
    std::string o;
    put_str(o, key);
    put_u32(o, type);
    return o + value;
}
inline std::string kv_str(const std::string& key, const std::string& value) {
    std::string v;
    put_str(v, value);
    return kv(key, 8, v);
}
inline std::string kv_u32(const std::string& key, std::uint32_t value) {
    std::string v;
    put_u32(v, value);
    return kv(key, 4, v);
}
inline std::string kv_f32(const std::string& key, float value) {
    return kv(key, 6, std::string(reinterpret_cast<const char*>(&value), 4));
}

// An array value nested `levels` deep whose innermost array holds two u8.
inline std::string nested_array(int levels) {
    std::string v;
    if (levels == 1) {
        put_u32(v, 0);
        put_u64(v, 2);
        return v + "\x01\x02";
    }
    put_u32(v, 9);
    put_u64(v, 1);
    return v + nested_array(levels - 1);
}

struct HandTensor {
    std::string name;
    std::vector<std::uint64_t> dims;
    std::uint32_t type = 0;
    std::string data;
};

struct HandGguf {
    std::uint32_t version = 3;
    std::uint64_t alignment = 32;  // the layout's; the key is an entry of its own
    std::vector<std::string> entries = {kv_str("general.architecture", "llama"), kv_str("llama.decision.type", "tirn"),
                                        kv_f32("llama.decision.temperature.choice", 0.5f)};
    std::vector<HandTensor> tensors = {
        {"token_embd.weight", {4, 2}, 0, f32_bytes({1, 2, 3, 4, 5, 6, 7, 8})},
        {"cls.output.weight", {4, 4}, 0, f32_bytes({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16})},
        {"cls.output.bias", {4}, 0, f32_bytes({-1, -2, -3, -4})},
    };
    // Counts written instead of the real ones.
    std::uint64_t tensor_count_override = 0, entry_count_override = 0;

    std::string bytes() const {
        std::string o = "GGUF";
        put_u32(o, version);
        put_u64(o, tensor_count_override ? tensor_count_override : tensors.size());
        put_u64(o, entry_count_override ? entry_count_override : entries.size());
        for (const auto& e : entries) o += e;
        std::uint64_t offset = 0;
        for (const auto& t : tensors) {
            put_str(o, t.name);
            put_u32(o, static_cast<std::uint32_t>(t.dims.size()));
            for (auto d : t.dims) put_u64(o, d);
            put_u32(o, t.type);
            put_u64(o, offset);
            offset += (t.data.size() + alignment - 1) / alignment * alignment;
        }
        o.append((alignment - o.size() % alignment) % alignment, '\0');
        for (const auto& t : tensors) {
            o += t.data;
            o.append((alignment - t.data.size() % alignment) % alignment, '\0');
        }
        return o;
    }
};

}  // namespace quill::testing
